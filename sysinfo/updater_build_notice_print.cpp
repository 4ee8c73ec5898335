// The notice line printed ahead of the usage text: fixed wording around the
// year the program was built. The wording is kept in the binary in a lightly
// scrambled form so that it does not show up as plain text in a dump.
#include <stdio.h>
#include <string.h>

#include <array>

#include "sysinfo.h"

namespace {

template <size_t N>
consteval std::array<int32_t, N - 1> Scramble(const char (&szText)[N], int nOffset)
{
	std::array<int32_t, N - 1> codes{};
	for (size_t i = 0; i + 1 < N; ++i)
		codes[i] = static_cast<unsigned char>(szText[i]) - nOffset;
	return codes;
}

constexpr int kHeadOffset = 1;
constexpr int kTailOffset = 3;
constexpr auto kHead = Scramble("VOS updater, built ", kHeadOffset);
constexpr auto kTail = Scramble(". For VOS network storage appliances", kTailOffset);
static_assert(kHead.size() == 19 && kTail.size() == 36, "the notice keeps its fixed widths");

} // namespace

extern "C" void updater_build_notice_print(void)
{
	char szDate[32] = {};
	strncpy(szDate, __DATE__, sizeof(szDate) - 1);
	// The year is the last blank-separated word of the build date.
	char *pYear = nullptr;
	for (size_t i = 0; i < 16 && szDate[i]; ++i)
		if (szDate[i] == ' ')
			pYear = &szDate[i + 1];
	if (!pYear)
		return;
	for (int32_t c : kHead)
		putchar(c + kHeadOffset);
	fputs(pYear, stdout);
	for (int32_t c : kTail)
		putchar(c + kTailOffset);
	putchar('\n');
}
