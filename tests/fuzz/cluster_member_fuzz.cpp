// Fuzzes the readers of the cluster file-system membership file. The first
// input byte says whether the platform settings join the appliance to a
// cluster and whether the file is there; the rest is the file. Whatever the
// file holds, the role is a set of role bits 1..15, 0 or a read error, and it
// agrees with what the key-value reader finds under "role" and "gluster_id".
//
// The readers use fixed paths, so the target runs in a private view of the
// tree (overlays on /var and /etc); the host's files stay untouched.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "sysinfo.h"
#include "tests/fuzz/fuzz_private_mounts.h"

namespace {

void Check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "cluster_member: %s\n", what);
		abort();
	}
}

void Write(const char *szPath, const void *data, size_t size)
{
	const int fd = open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	Check(fd >= 0, "cannot write a fixture file");
	Check(write(fd, data, size) == static_cast<ssize_t>(size), "short write of a fixture file");
	close(fd);
}

// What the key-value reader finds under szKey with room for any value:
// the value's length with its terminator (0 when absent, -1 on error).
int ReadKey(const char *szKey, std::string &value)
{
	static char szBuf[1 << 16];
	szBuf[0] = '\0';
	const int n = KLIBCFileGetKeyValue(GLUSTER_CONF_PATH, szKey, szBuf, sizeof(szBuf), 0);
	value = n > 0 ? szBuf : "";
	return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz::EnterPrivateView(*argc, *argv, {"/var", "/etc"});
	std::string dir = GLUSTER_CONF_PATH;
	fuzz::MakeDirs(dir.substr(0, dir.rfind('/')));
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const bool bJoined = data[0] & 1;
	const bool bPresent = !(data[0] & 2);
	const char *szSetting = bJoined ? "join_vos_cms=\"yes\"\n" : "join_vos_cms=\"no\"\n";
	Write(SYSINFO_CURRENT_CONF, szSetting, strlen(szSetting));
	if (bPresent)
		Write(GLUSTER_CONF_PATH, data + 1, size - 1);
	else
		unlink(GLUSTER_CONF_PATH);

	const int nRole = gluster_role_get();
	Check(nRole >= -1 && nRole <= 15, "role out of range");

	std::string szRole, szId;
	const int nRoleLen = ReadKey("role", szRole);
	const int nIdLen = ReadKey("gluster_id", szId);
	if (!bPresent) {
		Check(nRole == 0, "role without a membership file");
	} else if (nRoleLen <= 0) {
		Check(nRole == nRoleLen, "missing role not reported as the reader's answer");
	} else if (nRoleLen > 8) {
		// Longer than any role: the role's buffer is too small.
		Check(nRole == -1, "overlong role accepted");
	} else {
		const long nValue = strtol(szRole.c_str(), nullptr, 10);
		Check(nRole == (nValue >= 1 && nValue <= 15 ? nValue : 0), "role differs from the file");
	}

	const int nMember = gluster_member_role_get();
	if (!bJoined || !bPresent)
		Check(nMember == 0, "member without joining or without a file");
	else if (nIdLen <= 0 || nIdLen > 64)
		Check(nMember == (nIdLen > 64 ? -1 : nIdLen), "identity not checked");
	else
		Check(nMember == nRole, "member role differs from the role");

	for (int nMask : {1, 2, 4, 8, 6, 15}) {
		const int nTest = gluster_member_role_test(nMask);
		Check(nTest == (nMember <= 0 ? nMember : (nMember & nMask) != 0), "role test disagrees with the role");
	}
	return 0;
}
