// Version record readers on any file content: both readers either fill a
// record that passes validation or fail with one of their own codes, and the
// texts they copy always end inside their fields. Each input also builds
// well-formed files (numbers and names from the input) that both readers must
// accept with exactly their values: readers that refused everything would
// fail.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "updater_util.h"

namespace {

void Check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "version_files: %s\n", what);
		abort();
	}
}

// A scratch tree of its own, removed at exit; on a memory file system where
// there is one, as ext4 writes back a truncated and rewritten file at each
// close, which cost most of a run's time. Plain buffers: they outlive the
// exit handler.
char gszRoot[64];

std::string Root()
{
	if (!gszRoot[0]) {
		for (const char *szBase : {"/dev/shm", "/tmp"}) {
			snprintf(gszRoot, sizeof(gszRoot), "%s/fuzz_version_files.XXXXXX", szBase);
			if (mkdtemp(gszRoot) != nullptr)
				break;
			gszRoot[0] = '\0';
		}
		Check(gszRoot[0] != '\0', "scratch directory");
		mkdir((std::string(gszRoot) + "/etc.defaults").c_str(), 0755);
		atexit([] {
			for (const char *name : {"/VERSION", "/etc.defaults/VERSION", "/etc.defaults/tavoinfo.conf"})
				unlink((std::string(gszRoot) + name).c_str());
			rmdir((std::string(gszRoot) + "/etc.defaults").c_str());
			rmdir(gszRoot);
		});
	}
	return gszRoot;
}

void Write(const std::string &path, std::string_view text)
{
	FILE *fp = fopen(path.c_str(), "w");
	Check(fp != nullptr, "scratch file");
	fwrite(text.data(), 1, text.size(), fp);
	fclose(fp);
}

template <size_t N>
bool Terminated(const char (&text)[N])
{
	return memchr(text, '\0', N) != nullptr;
}

// Well-formed version files built from the input, read back.
void CheckGenerated(const uint8_t *data, size_t size)
{
	auto byte = [&](size_t i) -> unsigned { return i < size ? data[i] : 0; };
	const int major = 2 + static_cast<int>(byte(0) % 98), minor = static_cast<int>(byte(1) % 100);
	const int build = 1 + static_cast<int>((byte(2) | byte(3) << 8 | byte(4) << 16) % 9999999);
	const long long extract = byte(5) * 1000LL + 1;
	const std::string unique = "tavology_x86_m" + std::to_string(byte(6));
	const std::string product = std::to_string(major) + "." + std::to_string(minor);
	const std::string osName = std::string("OS") + static_cast<char>('A' + byte(7) % 26);
	const std::string quote = byte(8) & 1 ? "\"" : "";
	auto line = [&quote](const std::string &k, const std::string &v) { return k + "=" + quote + v + quote + "\n"; };
	const std::string version = line("majorversion", std::to_string(major)) +
				    line("minorversion", std::to_string(minor)) + line("buildphase", "0") +
				    line("productversion", product) + line("buildnumber", std::to_string(build));
	Write(Root() + "/VERSION",
	      version + line("unique", unique) + line("extractsize", std::to_string(extract)) +
		      line("packageextractsize", "0") + line("indexdbextractsize", "0") +
		      line("tavohdpackimgextractsize", "0"));
	Write(Root() + "/etc.defaults/VERSION", version);
	Write(Root() + "/etc.defaults/tavoinfo.conf", line("unique", unique) + line("os_name", osName));

	UPDT_PATCH_INFO patch = {};
	int32_t code = -100;
	Check(UPDTGetPatchInfo(Root().c_str(), &patch, &code) == 0, "well-formed update VERSION refused");
	Check(patch.nMajor == major && patch.nMinor == minor && patch.nBuildNumber == build &&
		      patch.nVersion == major * 100 + minor && patch.llExtractSize == extract &&
		      unique == patch.szUnique && product == patch.szProductVersion,
	      "update VERSION read wrong");
	UPDT_SYS_INFO sys = {};
	Check(UPDTGetSysInfo(Root().c_str(), &sys, &code) == 0, "well-formed system files refused");
	Check(sys.nMajor == major && sys.nMinor == minor && sys.nBuildNumber == build &&
		      sys.nVersion == major * 100 + minor && unique == sys.szUnique && product == sys.szProductVersion &&
		      osName == sys.szOsName,
	      "system files read wrong");
}

} // namespace

// Input: the update's VERSION, a NUL byte, the installed VERSION, a NUL byte,
// the installed tavoinfo.conf (missing parts are empty files).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view input(reinterpret_cast<const char *>(data), size);
	std::string_view parts[3];
	for (int i = 0; i < 3; ++i) {
		size_t nul = i < 2 ? input.find('\0') : std::string_view::npos;
		parts[i] = input.substr(0, nul);
		input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
	}
	Write(Root() + "/VERSION", parts[0]);
	Write(Root() + "/etc.defaults/VERSION", parts[1]);
	Write(Root() + "/etc.defaults/tavoinfo.conf", parts[2]);

	UPDT_PATCH_INFO patch = {};
	int32_t code = -100;
	int rc = UPDTGetPatchInfo(Root().c_str(), &patch, &code);
	Check(rc == 0 || rc == -1, "patch result");
	if (rc == 0) {
		Check(code == -100, "patch success stored a code");
		Check(patch.nBuildNumber != 0 && patch.nVersion > 99, "invalid patch accepted");
		Check(patch.nVersion == patch.nMajor * 100 + patch.nMinor % 100, "patch version code");
	} else {
		Check(code == UPDT_ERR_PATCH_VERSION || code == UPDT_ERR_PATCH_UNIQUE, "patch code");
	}
	Check(Terminated(patch.szUnique) && Terminated(patch.szProductVersion), "patch text overrun");

	UPDT_SYS_INFO sys = {};
	code = -100;
	rc = UPDTGetSysInfo(Root().c_str(), &sys, &code);
	Check(rc == 0 || rc == -1, "system result");
	if (rc == 0) {
		Check(code == -100, "system success stored a code");
		Check(sys.nBuildNumber != 0 && sys.nVersion > 99, "invalid system accepted");
		// The os name is the platform file's value when it fits its
		// eight characters (an empty value included), otherwise "VOS".
		char szName[4096];
		const int n = KLIBCFileGetKeyValue((Root() + "/etc.defaults/tavoinfo.conf").c_str(), "os_name", szName,
						   sizeof(szName), 0);
		const bool fits = n > 0 && strlen(szName) <= 8;
		Check(strcmp(sys.szOsName, fits ? szName : "VOS") == 0, "os name");
	} else {
		Check(code == UPDT_ERR_SYS_VERSION || code == UPDT_ERR_SYS_UNIQUE, "system code");
	}
	Check(Terminated(sys.szUnique) && Terminated(sys.szProductVersion) && Terminated(sys.szOsName),
	      "system text overrun");

	CheckGenerated(data, size);
	return 0;
}
