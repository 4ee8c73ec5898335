// Tokenizer, trim and shell quoting.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "klibc.h"

namespace {

// Copies the text because KLIBCStrTokNext writes into the buffer it walks, then gathers tokens
// until it returns NULL. Each token is copied into a std::string before the buffer goes away.
std::vector<std::string> Tokens(const char *text, const char *delimiters)
{
	std::string copy(text);
	std::vector<std::string> out;
	char *cursor = copy.data();
	while (const char *token = KLIBCStrTokNext(&cursor, delimiters))
		out.emplace_back(token);
	// When the tokens run out the cursor itself must be set to NULL, so a finished walk never
	// still points into the text.
	EXPECT_EQ(nullptr, cursor) << text;
	return out;
}

TEST(StrTokNext, SkipsEmptyPieces)
{
	struct Case {
		const char *text;
		const char *delimiters;
		std::vector<std::string> tokens;
	};
	// Runs of delimiters and leading or trailing ones produce no empty tokens. For example "a,,b,"
	// gives only "a" and "b". An empty delimiter set returns the whole text as one token.
	const Case cases[] = {
	        {"a,,b,", ",", {"a", "b"}},
	        {",,,", ",", {}},
	        {"", ",", {}},
	        {"one", ",", {"one"}},
	        {" a b\tc ", " \t", {"a", "b", "c"}},
	        {"k=v=w", "=", {"k", "v", "w"}},
	        {"abc", "", {"abc"}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.tokens, Tokens(c.text, c.delimiters)) << '"' << c.text << '"';

	// Null inputs give NULL and record nothing.
	KLIBCErrSet(0, nullptr, 0);
	char text[] = "a";
	char *cursor = text;
	// A cursor already set to NULL means a finished walk, so the next call must just return NULL
	// again.
	char *used = nullptr;
	EXPECT_EQ(nullptr, KLIBCStrTokNext(nullptr, ","));
	EXPECT_EQ(nullptr, KLIBCStrTokNext(&cursor, nullptr));
	EXPECT_EQ(nullptr, KLIBCStrTokNext(&used, ","));
	// The call with null delimiters must leave the cursor where it was.
	EXPECT_EQ(text, cursor);
	EXPECT_EQ(0, KLIBCErrGet());
}

TEST(StrTok, AppendsTokensAndLeavesTextAlone)
{
	SZ_LIST *list = KLIBCSzListAlloc(0);
	ASSERT_NE(nullptr, list);
	ASSERT_EQ(0, KLIBCSzListAppend(&list, "before"));
	const char text[] = " vol1 ,vol2,, vol3";
	// Returns the number of tokens added, here 3. The empty piece between ",," is skipped, and the
	// spaces around "vol1" stay because only ',' delimits. The new tokens go after the existing
	// "before".
	EXPECT_EQ(3, KLIBCStrTok(text, ",", &list));
	EXPECT_STREQ(" vol1 ,vol2,, vol3", text);
	ASSERT_EQ(4, list->count);
	EXPECT_STREQ("before", KLIBCSzListGet(list, 0));
	EXPECT_STREQ(" vol1 ", KLIBCSzListGet(list, 1));
	EXPECT_STREQ("vol2", KLIBCSzListGet(list, 2));
	EXPECT_STREQ(" vol3", KLIBCSzListGet(list, 3));
	// Text made only of delimiters appends nothing and returns 0 rather than failing.
	EXPECT_EQ(0, KLIBCStrTok(",,,", ",", &list));
	EXPECT_EQ(4, list->count);

	// Many tokens grow the list through the caller's variable.
	std::string many;
	for (int i = 0; i < 200; i++)
		many += "token" + std::to_string(i) + " ";
	EXPECT_EQ(200, KLIBCStrTok(many.c_str(), " ", &list));
	// Index 203 is the last new token: 1 initial item, plus 3 volumes, plus 199, the index of
	// "token199" among the 200.
	EXPECT_STREQ("token199", KLIBCSzListGet(list, 203));

	SZ_LIST *none = nullptr;
	const struct {
		const char *what;
		int result;
	} bad[] = {
	        {"null text", KLIBCStrTok(nullptr, ",", &list)},
	        {"null delimiters", KLIBCStrTok("a", nullptr, &list)},
	        {"null address", KLIBCStrTok("a", ",", nullptr)},
	        {"null list", KLIBCStrTok("a", ",", &none)},
	};
	for (const auto &b : bad)
		EXPECT_EQ(-1, b.result) << b.what;
	// The calls run while bad[] is initialised, so the code read here is the one left by the last
	// of them.
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_STREQ("string_tok", KLIBCErrorGetFile());
	// No failing call appended anything: 4 earlier items plus 200 gives 204.
	EXPECT_EQ(204, list->count);
	KLIBCSzListFree(list);
}

TEST(StrTrimSpace, TrimsWhiteSpaceAndOnePairOfQuotes)
{
	struct Case {
		const char *src;
		const char *trimmed;
	};
	// Trimming removes only space, tab, CR and LF, so \v and \f stay. Then exactly one pair of
	// double quotes is stripped, and only when both ends have one. A lone quote, even after
	// trimming " \" ", is kept. "\"\"x\"\"" loses only its outer pair.
	const Case cases[] = {
	        {" \t value \r\n", "value"},
	        {" \t \t ", ""},
	        {"", ""},
	        {"  \"  inner  spaces \"  ", "  inner  spaces "},
	        {"\"open only", "\"open only"},
	        {"close only\"", "close only\""},
	        {"\"\"", ""},
	        {"\"", "\""},
	        {" \" ", "\""},
	        {"\"\"x\"\"", "\"x\""},
	        {"\vkeep\f", "\vkeep\f"},
	        {"a b", "a b"},
	};
	for (const Case &c : cases) {
		std::string inPlace(c.src);
		// The destination is all 'Z' with no terminator, so the check below passes only if the
		// function terminates its own output.
		std::vector<char> dst(inPlace.size() + 1, 'Z');
		std::string src(c.src);
		const int separate = KLIBCStrTrimSpace(src.data(), dst.data());
		EXPECT_EQ(static_cast<int>(strlen(c.trimmed)), separate) << '"' << c.src << '"';
		EXPECT_STREQ(c.trimmed, dst.data()) << '"' << c.src << '"';
		EXPECT_EQ(c.src, src) << "source changed";

		// A null destination trims in place, and a destination equal to the source is also
		// accepted. Both must give the same length as the separate copy.
		EXPECT_EQ(separate, KLIBCStrTrimSpace(inPlace.data(), nullptr)) << c.src;
		EXPECT_STREQ(c.trimmed, inPlace.c_str()) << c.src;
		std::string same(c.src);
		EXPECT_EQ(separate, KLIBCStrTrimSpace(same.data(), same.data())) << c.src;
		EXPECT_STREQ(c.trimmed, same.c_str()) << c.src;
	}
}

TEST(StrTrimSpace, RefusesADestinationInsideTheSource)
{
	char text[] = "  abc  ";
	// A destination inside the source but not at its start is refused, including the terminator's
	// position, strlen(text). The text stays unchanged.
	for (size_t offset : {size_t{1}, size_t{3}, strlen(text)}) {
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_EQ(-1, KLIBCStrTrimSpace(text, text + offset)) << offset;
		EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet()) << offset;
		EXPECT_STREQ("string_trim_space", KLIBCErrorGetFile());
	}
	EXPECT_STREQ("  abc  ", text);
	EXPECT_EQ(-1, KLIBCStrTrimSpace(nullptr, nullptr));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
}

// What /bin/sh makes of: printf %s <quoted>
std::string ShellEcho(const std::string &quoted)
{
	const std::string command = "printf %s " + quoted;
	FILE *fp = KLIBCProcPopen("/bin/sh", "r", "-c", command.c_str(), nullptr);
	if (!fp)
		return "<popen failed>";
	std::string out;
	char buf[256];
	size_t n;
	// Reads by byte count rather than by line, so printf's exact output is collected, newlines
	// included.
	while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
		out.append(buf, n);
	const int status = KLIBCProcPclose(fp);
	// The appended status marker keeps a failed shell command from ever matching an expected
	// value.
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		out += "<exit " + std::to_string(status) + ">";
	return out;
}

TEST(StrShellQuote, QuotedValueReachesTheShellUnchanged)
{
	struct Case {
		const char *value;
		const char *quoted;
	};
	// Each value is wrapped in single quotes, and each embedded quote becomes '\'' (close, escaped
	// quote, reopen). So "it's" becomes 'it'\''s', 10 characters, which is the return value.
	const Case cases[] = {
	        {"/volume1/@tmp/update", "'/volume1/@tmp/update'"},
	        {"", "''"},
	        {"with blanks  and\ttab", "'with blanks  and\ttab'"},
	        {"it's", "'it'\\''s'"},
	        {"'", "''\\'''"},
	        {"\"double\"", "'\"double\"'"},
	        {"$(touch /tmp/klibc_quote_pwned)", "'$(touch /tmp/klibc_quote_pwned)'"},
	        {"`touch /tmp/klibc_quote_pwned`", "'`touch /tmp/klibc_quote_pwned`'"},
	        {"a; touch /tmp/klibc_quote_pwned", "'a; touch /tmp/klibc_quote_pwned'"},
	        {"line1\nline2", "'line1\nline2'"},
	        {"$HOME \\n *", "'$HOME \\n *'"},
	};
	// Removes the marker file first, so only a command run during this test can make the check at
	// the end fail.
	unlink("/tmp/klibc_quote_pwned");
	for (const Case &c : cases) {
		char dst[128];
		EXPECT_EQ(static_cast<int>(strlen(c.quoted)), KLIBCStrShellQuote(c.value, dst, sizeof(dst))) << c.value;
		EXPECT_STREQ(c.quoted, dst) << c.value;
		// Running the quoted text through /bin/sh must give back the original value byte for byte.
		EXPECT_EQ(c.value, ShellEcho(dst)) << c.value;
	}
	EXPECT_NE(0, access("/tmp/klibc_quote_pwned", F_OK)) << "a quoted value ran a command";
}

TEST(StrShellQuote, TooSmallOrBadArguments)
{
	char dst[8];
	// "'abc'" needs 6 bytes with its terminator.
	EXPECT_EQ(5, KLIBCStrShellQuote("abc", dst, 6));
	EXPECT_STREQ("'abc'", dst);
	// With one byte too few the call fails, writes a terminator at dst[0] and leaves dst[1] as
	// 'Z'. Nothing past the first byte is touched.
	memset(dst, 'Z', sizeof(dst));
	EXPECT_EQ(-1, KLIBCStrShellQuote("abc", dst, 5));
	EXPECT_EQ(KERR_BUFFER_SMALL, KLIBCErrGet());
	EXPECT_STREQ("string_shell_quote", KLIBCErrorGetFile());
	EXPECT_STREQ("", dst);
	EXPECT_EQ('Z', dst[1]);

	EXPECT_EQ(-1, KLIBCStrShellQuote(nullptr, dst, 8));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_EQ(-1, KLIBCStrShellQuote("a", nullptr, 8));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	// A zero size is a bad argument, not a too-small buffer.
	EXPECT_EQ(-1, KLIBCStrShellQuote("a", dst, 0));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
}

} // namespace
