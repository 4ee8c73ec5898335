// The fuzz targets' private view (fuzz_private_mounts.h), built with the
// ordinary compiler so the default build checks it: a checkout wherever it
// lives keeps its corpus readable and its results written to the host, and
// what the target writes under the covered directories stays private. Each
// case enters the view in a child process, which reports what it saw.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/fuzz_private_mounts.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string &path)
{
	std::ifstream in(path);
	return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "<missing>";
}

bool WriteAll(const std::string &path, const std::string &text)
{
	std::ofstream out(path);
	out << text;
	return static_cast<bool>(out.flush());
}

// Runs body in a child that has entered the view with argv {prog, args...},
// its working directory cwd; body's text comes back ("" when all held).
std::string InView(const std::string &cwd, std::vector<std::string> args,
		   std::initializer_list<const char *> written, std::string (*body)(const std::string &),
		   const std::string &arg)
{
	int fds[2];
	if (pipe(fds) != 0)
		return "pipe failed";
	const pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		std::string out;
		unsetenv("VOS_FUZZ_PRIVATE_VIEW");
		std::vector<char *> argv = {const_cast<char *>("fuzz_test")};
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		if (chdir(cwd.c_str()) != 0)
			out = "cannot enter " + cwd;
		else if (!fuzz::EnterPrivateView(static_cast<int>(argv.size()) - 1, argv.data(), written))
			out = "no view made";
		else
			out = body(arg);
		(void)!write(fds[1], out.data(), out.size());
		_exit(0);
	}
	close(fds[1]);
	std::string out;
	char buf[512];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0)
		out.append(buf, static_cast<size_t>(n));
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		out += " (child ended badly)";
	return out;
}

class PrivateView : public ::testing::TestWithParam<const char *> {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "the private view needs root";
		std::string tmpl = std::string(GetParam()) + "/fuzz view.XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl.data())) << tmpl;
		checkout_ = tmpl;
		corpus_ = checkout_ + "/tests/fuzz/corpus/some target";
		fs::create_directories(corpus_);
		ASSERT_TRUE(WriteAll(corpus_ + "/seed", "seed input"));
	}
	void TearDown() override
	{
		if (!checkout_.empty())
			fs::remove_all(checkout_);
	}
	std::string checkout_, corpus_;
};

// The corpus and the working directory are readable; files written there
// reach the host.
std::string ReadsAndWritesResults(const std::string &corpus)
{
	std::string out;
	if (ReadAll(corpus + "/seed") != "seed input")
		out += "seed unreadable: " + ReadAll(corpus + "/seed") + "; ";
	if (!WriteAll(corpus + "/grown", "new input"))
		out += "cannot add to the corpus; ";
	if (!WriteAll("crash-artifact", "crash"))
		out += "cannot write in the working directory; ";
	return out;
}

TEST_P(PrivateView, CheckoutStaysReadableAndResultsReachTheHost)
{
	const std::string checkout = checkout_;
	EXPECT_EQ(InView(checkout_, {"-max_total_time=1", corpus_}, {"/var", "/etc"}, ReadsAndWritesResults, corpus_),
		  "");
	EXPECT_EQ(ReadAll(corpus_ + "/grown"), "new input");
	EXPECT_EQ(ReadAll(checkout_ + "/crash-artifact"), "crash");
}

// What the target writes beneath a covered directory, outside the result
// directories, never reaches the host, and the covered directories still
// show the host's files.
std::string WritesStayPrivate(const std::string &name)
{
	std::string out;
	for (const std::string dir : {"/tmp/", "/var/", "/etc/"}) {
		fuzz::MakeDirs(dir + name);
		if (!WriteAll(dir + name + "/file", "private"))
			out += "cannot write beneath " + dir + "; ";
	}
	if (access("/etc/passwd", R_OK) != 0 || access("/var/tmp", F_OK) != 0)
		out += "host files hidden; ";
	return out;
}

TEST_P(PrivateView, TargetWritesStayPrivate)
{
	const std::string name = "vos-fuzz-view-" + std::to_string(getpid());
	EXPECT_EQ(InView(checkout_, {corpus_}, {"/var", "/etc"}, WritesStayPrivate, name), "");
	for (const std::string dir : {"/tmp/", "/var/", "/etc/"})
		EXPECT_FALSE(fs::exists(dir + name)) << dir + name << " reached the host";
}

// Where checkouts live: under the covered /tmp and /var, and elsewhere.
INSTANTIATE_TEST_SUITE_P(Roots, PrivateView, ::testing::Values("/var/tmp", "/tmp", "/run", "/srv"),
			 [](const auto &info) {
				 std::string name = std::string(info.param).substr(1);
				 for (char &c : name)
					 c = c == '/' ? '_' : c;
				 return name;
			 });

} // namespace
