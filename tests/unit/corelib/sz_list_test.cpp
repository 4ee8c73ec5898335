// String lists: one block that grows by doubling, gap items, removal that
// only gives back slots, and joining into a bounded buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "klibc.h"
#include "raii.hpp"

namespace {

constexpr int kHeader = 32;
constexpr int kSlot = 8;

struct ListOwner {
	SZ_LIST *list;
	explicit ListOwner(int size) : list(KLIBCSzListAlloc(size)) {}
	~ListOwner() { KLIBCSzListFree(list); }
};

std::vector<std::string> Items(SZ_LIST *list)
{
	std::vector<std::string> out;
	for (int i = 0; i < list->count; i++)
		out.emplace_back(KLIBCSzListGet(list, i));
	return out;
}

// The accounting every operation must keep: free is what lies between the
// slot array and the string area.
void ExpectConsistent(SZ_LIST *list)
{
	const char *block = reinterpret_cast<const char *>(list);
	const int strings = static_cast<int>(block + list->size - list->top);
	EXPECT_EQ(list->size - kHeader - kSlot * list->count - strings, list->free);
	EXPECT_EQ(block + list->size - 1, list->empty);
	EXPECT_EQ('\0', *list->empty);
}

TEST(SzList, AllocRaisesSmallSizesAndStartsEmpty)
{
	for (int size : {0, 100, -5, 512}) {
		ListOwner o(size);
		ASSERT_NE(nullptr, o.list) << size;
		EXPECT_EQ(512, o.list->size) << size;
		EXPECT_EQ(480, o.list->free) << size;
		EXPECT_EQ(0, o.list->count) << size;
		EXPECT_EQ(0, o.list->mode) << size;
		EXPECT_EQ(reinterpret_cast<char *>(o.list) + 512, o.list->top) << size;
		ExpectConsistent(o.list);
	}
	ListOwner big(4096);
	EXPECT_EQ(4096, big.list->size);
	KLIBCSzListFree(nullptr);
	KLIBCSzListReset(nullptr);
}

TEST(SzList, AppendsGrowByDoublingAndKeepOrder)
{
	ListOwner o(0);
	std::vector<std::string> expected;
	// 40 items of 20 bytes plus terminator and slot: 1160 bytes, more than
	// two doublings of a 512-byte block can avoid.
	for (int i = 0; i < 40; i++) {
		std::string item = "item-" + std::to_string(i) + std::string(20 - 5 - std::to_string(i).size(), 'x');
		ASSERT_EQ(i, KLIBCSzListAppend(&o.list, item.c_str()));
		expected.push_back(item);
		ExpectConsistent(o.list);
	}
	EXPECT_EQ(2048, o.list->size);
	EXPECT_EQ(expected, Items(o.list));
}

TEST(SzList, AppendThatExpandsMovesTheListThroughTheCallerVariable)
{
	ListOwner o(0);
	// 480 free bytes: an item of 470 characters plus slot fits, the next not.
	std::string first(471 - 1 - kSlot, 'a');
	ASSERT_EQ(0, KLIBCSzListAppend(&o.list, first.c_str()));
	SZ_LIST *before = o.list;
	EXPECT_EQ(480 - 471, o.list->free);
	ASSERT_EQ(1, KLIBCSzListAppend(&o.list, "bb"));
	EXPECT_NE(before, o.list);
	EXPECT_EQ(1024, o.list->size);
	EXPECT_EQ(1024 - kHeader - 2 * kSlot - 471 + kSlot - 3, o.list->free);
	EXPECT_EQ((std::vector<std::string>{first, "bb"}), Items(o.list));
	ExpectConsistent(o.list);
}

TEST(SzList, InsertShiftsAndFillsGaps)
{
	ListOwner o(0);
	ASSERT_EQ(0, KLIBCSzListAppend(&o.list, "b"));
	ASSERT_EQ(0, KLIBCSzListInsert(&o.list, 0, "a"));
	ASSERT_EQ(1, KLIBCSzListInsert(&o.list, 1, "mid"));
	EXPECT_EQ((std::vector<std::string>{"a", "mid", "b"}), Items(o.list));

	// count + 2 leaves two gap items before the new one; the gaps cost
	// their slots only.
	const int freeBefore = o.list->free;
	ASSERT_EQ(5, KLIBCSzListInsert(&o.list, 5, "z"));
	EXPECT_EQ(freeBefore - 3 * kSlot - 2, o.list->free);
	EXPECT_EQ((std::vector<std::string>{"a", "mid", "b", "", "", "z"}), Items(o.list));
	EXPECT_EQ(o.list->empty, KLIBCSzListGet(o.list, 3));
	ExpectConsistent(o.list);

	// Find skips gaps, even for the empty text, but finds a real empty item.
	EXPECT_EQ(-1, KLIBCSzListFind(o.list, ""));
	EXPECT_EQ(2, KLIBCSzListFind(o.list, "b"));
	EXPECT_EQ(-1, KLIBCSzListFind(o.list, "B"));
	ASSERT_EQ(6, KLIBCSzListAppend(&o.list, ""));
	EXPECT_EQ(6, KLIBCSzListFind(o.list, ""));
}

TEST(SzList, AnEmptyItemStoredFirstIsNotAGap)
{
	// The first string stored ends on the block's last byte, which is also
	// the common empty string of gap items; an empty item there must still
	// count as an item.
	ListOwner o(0);
	ASSERT_EQ(0, KLIBCSzListAppend(&o.list, ""));
	ASSERT_EQ(2, KLIBCSzListInsert(&o.list, 2, "x"));
	EXPECT_EQ(0, KLIBCSzListFind(o.list, ""));
	ExpectConsistent(o.list);

	// Through a rebuild, and again after a reset.
	SZ_LIST *grown = KLIBCSzListExpand(o.list);
	ASSERT_NE(nullptr, grown);
	o.list = grown;
	EXPECT_EQ(0, KLIBCSzListFind(o.list, ""));
	EXPECT_EQ(o.list->empty, KLIBCSzListGet(o.list, 1));
	EXPECT_EQ((std::vector<std::string>{"", "", "x"}), Items(o.list));
	ExpectConsistent(o.list);

	KLIBCSzListReset(o.list);
	ASSERT_EQ(0, KLIBCSzListAppend(&o.list, ""));
	EXPECT_EQ(0, KLIBCSzListFind(o.list, ""));
	ExpectConsistent(o.list);

	// A block rebuilt with gaps only takes an empty item correctly too.
	ListOwner gaps(0);
	ASSERT_EQ(2, KLIBCSzListInsert(&gaps.list, 2, "y"));
	ASSERT_STREQ("y", KLIBCSzListRemove(gaps.list, 2));
	grown = KLIBCSzListExpand(gaps.list);
	ASSERT_NE(nullptr, grown);
	gaps.list = grown;
	EXPECT_EQ(grown->size - kHeader - 2 * kSlot, grown->free);
	ASSERT_EQ(2, KLIBCSzListAppend(&gaps.list, ""));
	EXPECT_EQ(2, KLIBCSzListFind(gaps.list, ""));
	ExpectConsistent(gaps.list);
}

TEST(SzList, GapsSurviveExpansionAsGaps)
{
	ListOwner o(0);
	ASSERT_EQ(3, KLIBCSzListInsert(&o.list, 3, "after-gaps"));
	// Force a rebuild with a large item.
	std::string big(600, 'q');
	ASSERT_EQ(4, KLIBCSzListAppend(&o.list, big.c_str()));
	EXPECT_GE(o.list->size, 1024);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(o.list->empty, KLIBCSzListGet(o.list, i)) << i;
	EXPECT_EQ((std::vector<std::string>{"", "", "", "after-gaps", big}), Items(o.list));
	EXPECT_EQ(-1, KLIBCSzListFind(o.list, ""));
	ExpectConsistent(o.list);
}

TEST(SzList, RemoveGivesBackTheSlotOnlyAndExpandDropsRemovedStrings)
{
	ListOwner o(0);
	for (const char *s : {"one", "two", "three"})
		ASSERT_GE(KLIBCSzListAppend(&o.list, s), 0);
	const int freeBefore = o.list->free;
	const char *removed = KLIBCSzListRemove(o.list, 1);
	ASSERT_NE(nullptr, removed);
	EXPECT_STREQ("two", removed);
	EXPECT_EQ(freeBefore + kSlot, o.list->free);
	EXPECT_EQ((std::vector<std::string>{"one", "three"}), Items(o.list));

	SZ_LIST *grown = KLIBCSzListExpand(o.list);
	ASSERT_NE(nullptr, grown);
	o.list = grown;
	EXPECT_EQ(1024, o.list->size);
	EXPECT_EQ(1024 - kHeader - 2 * kSlot - 4 - 6, o.list->free);
	EXPECT_EQ((std::vector<std::string>{"one", "three"}), Items(o.list));

	EXPECT_STREQ("three", KLIBCSzListRemove(o.list, 1));
	EXPECT_STREQ("one", KLIBCSzListRemove(o.list, 0));
	EXPECT_EQ(0, o.list->count);
	EXPECT_EQ(nullptr, KLIBCSzListRemove(o.list, 0));
	EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet());
	EXPECT_STREQ("list_remove", KLIBCErrorGetFile());
}

TEST(SzList, ResetReusesTheBlock)
{
	ListOwner o(0);
	for (int round = 0; round < 3; round++) {
		for (int i = 0; i < 20; i++)
			ASSERT_EQ(i, KLIBCSzListAppend(&o.list, "twenty-byte-item-xx"));
		SZ_LIST *block = o.list;
		KLIBCSzListReset(o.list);
		EXPECT_EQ(block, o.list);
		EXPECT_EQ(0, o.list->count);
		EXPECT_EQ(o.list->size - kHeader, o.list->free);
		ExpectConsistent(o.list);
	}
	// 20 items of 28 bytes need 560 bytes, so the block grew once and stays.
	EXPECT_EQ(1024, o.list->size);
}

TEST(SzList, DumpJoinsOrReportsOverflow)
{
	ListOwner o(0);
	ASSERT_EQ(0, KLIBCSzListAppend(&o.list, "a"));
	ASSERT_EQ(1, KLIBCSzListAppend(&o.list, "b"));

	struct Case {
		const char *separator;
		int size;
		int result;
		const char *text;
	};
	const Case cases[] = {
	        {",", 4, 3, "a,b"},
	        {",", 3, -1, "a"},
	        {",", 1, -1, ""},
	        {"", 3, 2, "ab"},
	        {", ", 64, 4, "a, b"},
	};
	for (const Case &c : cases) {
		char buf[65];
		memset(buf, 'Z', sizeof(buf));
		EXPECT_EQ(c.result, KLIBCSzListDump2Str(o.list, c.separator, buf, c.size)) << c.separator << c.size;
		EXPECT_STREQ(c.text, buf) << c.separator << c.size;
		// The whole given size is cleared, nothing beyond it is touched.
		for (int i = static_cast<int>(strlen(c.text)); i < c.size; i++)
			EXPECT_EQ('\0', buf[i]) << c.size << " at " << i;
		EXPECT_EQ('Z', buf[c.size]) << c.size;
		if (c.result < 0) {
			EXPECT_EQ(KERR_DUMP_OVERFLOW, KLIBCErrGet());
			EXPECT_STREQ("list_dump_2_str", KLIBCErrorGetFile());
		}
	}

	ListOwner empty(0);
	char buf[4] = "xyz";
	EXPECT_EQ(0, KLIBCSzListDump2Str(empty.list, ",", buf, sizeof(buf)));
	EXPECT_STREQ("", buf);
}

TEST(SzList, BadArgumentsGiveTheirResultAndCode)
{
	ListOwner o(0);
	ASSERT_EQ(0, KLIBCSzListAppend(&o.list, "x"));
	SZ_LIST *none = nullptr;
	char buf[8];

	struct Case {
		const char *what;
		std::function<bool()> fails;
		const char *module;
	};
	const Case cases[] = {
	        {"insert null address", [&] { return KLIBCSzListInsert(nullptr, 0, "t") == -1; }, "list_insert"},
	        {"insert null list", [&] { return KLIBCSzListInsert(&none, 0, "t") == -1; }, "list_insert"},
	        {"insert null text", [&] { return KLIBCSzListInsert(&o.list, 0, nullptr) == -1; }, "list_insert"},
	        {"insert negative index", [&] { return KLIBCSzListInsert(&o.list, -1, "t") == -1; }, "list_insert"},
	        {"append null address", [&] { return KLIBCSzListAppend(nullptr, "t") == -1; }, "list_insert"},
	        {"append null list", [&] { return KLIBCSzListAppend(&none, "t") == -1; }, "list_insert"},
	        {"append null text", [&] { return KLIBCSzListAppend(&o.list, nullptr) == -1; }, "list_insert"},
	        {"get null list", [&] { return KLIBCSzListGet(nullptr, 0) == nullptr; }, "list_get"},
	        {"get negative", [&] { return KLIBCSzListGet(o.list, -1) == nullptr; }, "list_get"},
	        {"get past end", [&] { return KLIBCSzListGet(o.list, 1) == nullptr; }, "list_get"},
	        {"find null list", [&] { return KLIBCSzListFind(nullptr, "x") == -1; }, "list_find"},
	        {"find null text", [&] { return KLIBCSzListFind(o.list, nullptr) == -1; }, "list_find"},
	        {"remove null list", [&] { return KLIBCSzListRemove(nullptr, 0) == nullptr; }, "list_remove"},
	        {"remove negative", [&] { return KLIBCSzListRemove(o.list, -1) == nullptr; }, "list_remove"},
	        {"remove past end", [&] { return KLIBCSzListRemove(o.list, 1) == nullptr; }, "list_remove"},
	        {"expand null", [&] { return KLIBCSzListExpand(nullptr) == nullptr; }, "list_expand"},
	        {"dump null list", [&] { return KLIBCSzListDump2Str(nullptr, ",", buf, 8) == -1; }, "list_dump_2_str"},
	        {"dump null separator", [&] { return KLIBCSzListDump2Str(o.list, nullptr, buf, 8) == -1; }, "list_dump_2_str"},
	        {"dump null buffer", [&] { return KLIBCSzListDump2Str(o.list, ",", nullptr, 8) == -1; }, "list_dump_2_str"},
	        {"dump zero size", [&] { return KLIBCSzListDump2Str(o.list, ",", buf, 0) == -1; }, "list_dump_2_str"},
	};
	for (const Case &c : cases) {
		KLIBCErrSet(0, nullptr, 0);
		EXPECT_TRUE(c.fails()) << c.what;
		EXPECT_EQ(KERR_BAD_PARAM, KLIBCErrGet()) << c.what;
		EXPECT_STREQ(c.module, KLIBCErrorGetFile()) << c.what;
	}

	// A miss is not a failure: nothing is recorded.
	KLIBCErrSet(0, nullptr, 0);
	EXPECT_EQ(-1, KLIBCSzListFind(o.list, "absent"));
	EXPECT_EQ(0, KLIBCErrGet());
	// The list is unchanged by all of the above.
	EXPECT_EQ((std::vector<std::string>{"x"}), Items(o.list));
}

TEST(SzList, OversizedInsertFailsWithNoMemoryAndKeepsTheList)
{
	ListOwner o(0);
	ASSERT_EQ(0, KLIBCSzListAppend(&o.list, "kept"));
	// Gap slots for this index could never fit an int-sized block.
	EXPECT_EQ(-1, KLIBCSzListInsert(&o.list, 0x7ffffff0, "t"));
	EXPECT_EQ(KERR_NO_MEMORY, KLIBCErrGet());
	EXPECT_EQ((std::vector<std::string>{"kept"}), Items(o.list));
	ExpectConsistent(o.list);
}

} // namespace

// The owner follows the list wherever a growing operation moves it, frees it
// once (the sanitizer build and valgrind see a leak or a double free), and
// keeps errno across the free so a failure path can still report it.
TEST(SzList, OwnerFollowsTheListAsItGrowsAndFreesItOnce)
{
	klibc::unique_sz_list list(KLIBCSzListAlloc(16));
	ASSERT_TRUE(list);
	SZ_LIST *pFirst = list.get();
	for (int i = 0; i < 1000; ++i)
		ASSERT_EQ(KLIBCSzListAppend(list.addr(), std::to_string(i).c_str()), i);
	EXPECT_NE(list.get(), pFirst);
	EXPECT_EQ(list->count, 1000);
	EXPECT_STREQ(KLIBCSzListGet(list.get(), 999), "999");

	klibc::unique_sz_list moved(std::move(list));
	EXPECT_FALSE(list);
	errno = ENOSPC;
	moved.reset(KLIBCSzListAlloc(8));
	EXPECT_EQ(errno, ENOSPC);
	EXPECT_EQ(moved->count, 0);
	SZ_LIST *pKept = moved.release();
	EXPECT_FALSE(moved);
	KLIBCSzListFree(pKept);
}
