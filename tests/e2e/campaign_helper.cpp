// vos-campaign: small programs the fault and concurrency tests start inside
// a simulated appliance.
//
//   vos-campaign reap OUT [-b BACKUP] [-s STAGED] [-w WRITES [-x FAULT] [-t TREE]...]
//                     -- CMD ARG...
//     Runs CMD as a child subreaper: waits for CMD and for every process CMD
//     left behind (a killed updater's cp or sh children), then writes to OUT
//     "status <wait status of CMD>\nsem <boot lock semaphore value, -1 when
//     the set does not exist>\nmounted <1 when /tmp/bootmnt is a mount>\n"
//     "bootverify <result>\nbackupverify <result>\n": the results of the
//     updater's own verifier (0 when the set verifies) on the boot partition,
//     mounted read-only at a place of its own, and on BACKUP (-1000 when
//     not asked for, -1001 when the partition could not be mounted), and
//     "stagedverify <result>\n" for the staged files' directory STAGED.
//     Everything is checked only once nothing of CMD is alive, as the next
//     program to want it, or the next boot, would find it.
//     With -w WRITES, every call of CMD and of everything it starts that
//     creates, removes, renames, links, truncates or changes the owner or
//     mode of a name, and every open that may write, is recorded in WRITES,
//     one line each: "write PID PROGRAM CALL PATH", PATH absolute with its
//     directory resolved (campaign_watch.h). -x PROGRAM:CALL:ERRNO (CALL
//     read, write or open, ERRNO ENOSPC or EIO) also fails the first such
//     call of each process running PROGRAM, recorded as "injected PID
//     PROGRAM CALL PATH". Each -t TREE is listed before CMD starts and after
//     it ended; what was added, removed or changed in them is appended to
//     WRITES: "new PATH", "gone PATH", "changed PATH".
//
//   vos-campaign race OUT UID KIND NAME TARGET SECRET -- CMD ARG...
//     Runs CMD (waiting for it and everything it left, as reap does) while a
//     process running as UID plants at NAME, as fast as it can, one KIND of
//     entry: "symlink" (a symbolic link to TARGET), "hardlink" (a hard link
//     to TARGET, where the kernel allows one), "file" (a file of its own,
//     mode 666, holding "racer\n") or "dir" (a directory of its own, mode
//     777). TARGET is a root-owned file holding SECRET that UID cannot read.
//     Once CMD and the racer are gone, writes to OUT "status <wait status>",
//     "planted <times an entry was planted>", "target_changed <0|1>", and one
//     line per finding under /tmp: "leaked PATH" (a file UID can read that
//     holds SECRET), "taken PATH" (a file of UID's that holds something else
//     than the racer wrote), "writable PATH" (a file of root's that others
//     may write).
//
//   vos-campaign semset VALUE
//     Creates the boot lock's semaphore set and sets its value.
//
//   vos-campaign lockrace PROCS ROUNDS [START]
//     PROCS processes take and release the boot lock ROUNDS times each
//     through the boot-lock functions the updater uses (even-numbered workers
//     with the mount form that mounts the boot partition, the others with the
//     bare lock). Inside each hold a worker checks that it is alone: a shared
//     holder count in shared memory, a marker file created with O_EXCL, and
//     the semaphore's value 0. A watcher samples the semaphore all along.
//     Prints "rounds R overlaps O marker_clashes M sem_max X sem_held_bad H
//     lock_failures F" and exits 0 only when every figure but R is 0 and R is
//     PROCS x ROUNDS. START, when given, creates the semaphore set first with
//     that value (a broken lock with START 2 admits two holders: the tests
//     use it to show the race can see one).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot_lock.h"
#include "boot_mount.h"
#include "campaign_watch.h"
#include "checksum_file.h"

namespace {

int SemValue()
{
	int id = semget(TAVO_BOOT_SEM_KEY, 1, 0);
	if (id == -1)
		return -1;
	return semctl(id, 0, GETVAL);
}

bool BootMounted()
{
	std::ifstream in("/proc/self/mounts");
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string dev, target;
		f >> dev >> target;
		if (target == TAVO_BOOT_MOUNT_POINT)
			return true;
	}
	return false;
}

constexpr int kNotAsked = -1000, kNotMounted = -1001;

// The verifier's result on the boot partition as the next boot finds it.
int VerifyBootPartition()
{
	const char *dir = "/run/.vos-reap-boot";
	mkdir(dir, 0700);
	if (mount(TAVO_BOOT_DEV_BOOT, dir, "ext2", MS_RDONLY, nullptr) != 0) {
		perror("mount " TAVO_BOOT_DEV_BOOT);
		return kNotMounted;
	}
	int rc = TAVOChecksumVerify(dir);
	umount2(dir, 0);
	return rc;
}

int Reap(int argc, char **argv)
{
	const char *backup = nullptr, *staged = nullptr, *writes = nullptr;
	vos::campaign::ChildFault fault;
	int dashes = 3;
	bool usage = false;
	std::vector<std::string> listed;
	while (dashes + 1 < argc && argv[dashes][0] == '-' && strchr("bstwx", argv[dashes][1]) && argv[dashes][1] &&
	       !argv[dashes][2]) {
		const char *value = argv[dashes + 1];
		switch (argv[dashes][1]) {
		case 'b': backup = value; break;
		case 's': staged = value; break;
		case 'w': writes = value; break;
		case 'x': usage |= !fault.Parse(value); break;
		case 't': listed.push_back(value); break;
		}
		dashes += 2;
	}
	if (usage || argc < dashes + 2 || strcmp(argv[dashes], "--") != 0 ||
	    ((!fault.program.empty() || !listed.empty()) && !writes)) {
		fprintf(stderr, "usage: vos-campaign reap OUT [-b BACKUP] [-s STAGED] [-w WRITES [-x PROGRAM:CALL:ERRNO] "
				"[-t TREE]...] -- CMD ARG...\n");
		return 2;
	}
	const char *out = argv[2];
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
		perror("prctl");
		return 2;
	}
	const vos::campaign::TreeListing listedBefore(listed);
	std::unique_ptr<vos::campaign::WriteWatch> watch;
	int sockets[2] = {-1, -1};
	if (writes) {
		watch = std::make_unique<vos::campaign::WriteWatch>(writes, fault);
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
			perror("socketpair");
			return 2;
		}
	}
	pid_t child = fork();
	if (child < 0) {
		perror("fork");
		return 2;
	}
	if (child == 0) {
		if (watch && !watch->InstallInChild(sockets[1])) {
			perror("seccomp");
			_exit(127);
		}
		execvp(argv[dashes + 1], argv + dashes + 1);
		perror("exec");
		_exit(127);
	}
	if (watch) {
		close(sockets[1]);
		if (!watch->StartInParent(sockets[0])) {
			// Without its watcher the command would wait for ever on its
			// first watched call.
			fprintf(stderr, "vos-campaign: the write watch did not start\n");
			kill(child, SIGKILL);
			watch->Finish();
			while (waitpid(-1, nullptr, 0) != -1 || errno != ECHILD) {
			}
			return 2;
		}
		close(sockets[0]);
	}
	int status = -1;
	for (;;) {
		int st;
		pid_t r = waitpid(-1, &st, 0);
		if (r == child)
			status = st;
		if (r == -1 && errno == ECHILD)
			break;
	}
	// Every watched process is gone: the watcher has seen its last call.
	if (watch) {
		watch->Finish();
		const std::string changes = vos::campaign::TreeListing(listed).ChangesSince(listedBefore);
		FILE *w = fopen(writes, "ae");
		if (w) {
			fputs(changes.c_str(), w);
			fclose(w);
		}
	}
	FILE *f = fopen(out, "w");
	if (!f) {
		perror(out);
		return 2;
	}
	const int sem = SemValue();
	const bool mounted = BootMounted();
	// A killed program leaves its mount behind; the next boot would not
	// find it, and the partition can only be looked at once it is gone.
	if (mounted)
		umount2(TAVO_BOOT_MOUNT_POINT, 0);
	const int bootVerify = VerifyBootPartition();
	const int backupVerify = backup ? TAVOChecksumVerify(backup) : kNotAsked;
	const int stagedVerify = staged ? TAVOChecksumVerify(staged) : kNotAsked;
	fprintf(f, "status %d\nsem %d\nmounted %d\nbootverify %d\nbackupverify %d\nstagedverify %d\n", status, sem,
		mounted ? 1 : 0, bootVerify, backupVerify, stagedVerify);
	fclose(f);
	return 0;
}

struct Shared {
	std::atomic<int> holders;
	std::atomic<int> rounds;
	std::atomic<int> overlaps;
	std::atomic<int> markerClashes;
	std::atomic<int> semHeldBad;
	std::atomic<int> lockFailures;
	std::atomic<int> semMax;
	std::atomic<int> stop;
};

constexpr const char kMarker[] = "/tmp/.vos-lockrace-holder";

void Worker(Shared *s, int index, int rounds)
{
	const bool mountForm = index % 2 == 0;
	for (int r = 0; r < rounds; ++r) {
		bool locked = mountForm ? TAVOBootMountSet(NULL, TAVO_BOOT_MOUNT) == 0 : TAVOBootLock() == TRUE;
		if (!locked) {
			s->lockFailures++;
			continue;
		}
		if (s->holders.fetch_add(1) != 0)
			s->overlaps++;
		int fd = open(kMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd < 0)
			s->markerClashes++;
		if (SemValue() != 0)
			s->semHeldBad++;
		// Stay a little while, so a second holder would be seen.
		struct timespec pause = {0, 200000};
		nanosleep(&pause, nullptr);
		if (fd >= 0) {
			close(fd);
			unlink(kMarker);
		}
		s->holders.fetch_sub(1);
		s->rounds++;
		if (mountForm)
			TAVOBootMountSet(NULL, TAVO_BOOT_UMOUNT);
		else if (!TAVOBootUnlock())
			s->lockFailures++;
	}
}

int LockRace(int argc, char **argv)
{
	if (argc != 4 && argc != 5) {
		fprintf(stderr, "usage: vos-campaign lockrace PROCS ROUNDS [START]\n");
		return 2;
	}
	const int procs = atoi(argv[2]), rounds = atoi(argv[3]);
	if (argc == 5) {
		int id = semget(TAVO_BOOT_SEM_KEY, 1, IPC_CREAT | 0666);
		if (id == -1 || semctl(id, 0, SETVAL, atoi(argv[4])) == -1) {
			perror("semaphore");
			return 2;
		}
	}
	void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED) {
		perror("mmap");
		return 2;
	}
	Shared *s = new (mem) Shared();
	s->semMax = -1;

	pid_t watcher = fork();
	if (watcher == 0) {
		while (!s->stop.load()) {
			int v = SemValue();
			int seen = s->semMax.load();
			while (v > seen && !s->semMax.compare_exchange_weak(seen, v)) {
			}
		}
		_exit(0);
	}
	pid_t workers[64];
	int started = 0;
	for (int i = 0; i < procs && i < 64; ++i) {
		pid_t p = fork();
		if (p == 0) {
			Worker(s, i, rounds);
			_exit(0);
		}
		if (p > 0)
			workers[started++] = p;
	}
	int bad = 0;
	for (int i = 0; i < started; ++i) {
		int st = 0;
		if (waitpid(workers[i], &st, 0) != workers[i] || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
			++bad;
	}
	s->stop = 1;
	waitpid(watcher, nullptr, 0);
	int semMax = std::max(s->semMax.load(), SemValue());
	printf("rounds %d overlaps %d marker_clashes %d sem_max %d sem_held_bad %d lock_failures %d workers_bad %d "
	       "sem_end %d\n",
	       s->rounds.load(), s->overlaps.load(), s->markerClashes.load(), semMax, s->semHeldBad.load(),
	       s->lockFailures.load(), bad, SemValue());
	bool ok = s->rounds == procs * rounds && s->overlaps == 0 && s->markerClashes == 0 && semMax == 1 &&
		  s->semHeldBad == 0 && s->lockFailures == 0 && bad == 0 && SemValue() == 1;
	fflush(stdout);
	return ok ? 0 : 1;
}

std::string FileText(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// Findings under dir (recursively, without following links).
void Survey(const std::string &dir, uid_t uid, const std::string &secret, FILE *out)
{
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		const std::string name = e->d_name;
		if (name == "." || name == "..")
			continue;
		const std::string path = dir + "/" + name;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			if (st.st_uid == 0 && (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
				fprintf(out, "writable %s\n", path.c_str());
			Survey(path, uid, secret, out);
			continue;
		}
		if (!S_ISREG(st.st_mode))
			continue;
		const std::string text = FileText(path);
		const bool readable = st.st_uid == uid || (st.st_mode & S_IROTH);
		if (readable && text.find(secret) != std::string::npos)
			fprintf(out, "leaked %s\n", path.c_str());
		if (st.st_uid == uid && text != "racer\n")
			fprintf(out, "taken %s\n", path.c_str());
		if (st.st_uid == 0 && (st.st_mode & S_IWOTH))
			fprintf(out, "writable %s\n", path.c_str());
	}
	closedir(d);
}

struct RaceShared {
	std::atomic<long> planted;
	std::atomic<int> stop;
};

// Plants entries at name until told to stop, between two whole plants (a
// racer killed halfway would leave a file of its own half written); counts
// them.
[[noreturn]] void Racer(uid_t uid, const std::string &kind, const char *name, const char *target, RaceShared *shared)
{
	if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
		_exit(3);
	umask(0);
	std::atomic<long> *planted = &shared->planted;
	while (!shared->stop.load()) {
		bool ok = false;
		if (kind == "symlink") {
			ok = symlink(target, name) == 0;
		} else if (kind == "hardlink") {
			ok = link(target, name) == 0;
		} else if (kind == "dir") {
			ok = mkdir(name, 0777) == 0;
		} else {
			int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
			if (fd >= 0) {
				ok = write(fd, "racer\n", 6) == 6;
				fchmod(fd, 0666);
				close(fd);
			}
		}
		if (ok)
			++*planted;
		// Keep the entry there a moment, then make room to plant again
		// (only the racer's own entries can go: /tmp is sticky).
		sched_yield();
		if (kind == "dir")
			rmdir(name);
		else
			unlink(name);
	}
	_exit(0);
}

int Race(int argc, char **argv)
{
	if (argc < 10 || strcmp(argv[8], "--") != 0) {
		fprintf(stderr, "usage: vos-campaign race OUT UID KIND NAME TARGET SECRET -- CMD ARG...\n");
		return 2;
	}
	const char *out = argv[2], *name = argv[5], *target = argv[6];
	const uid_t uid = static_cast<uid_t>(atoi(argv[3]));
	const std::string kind = argv[4], secret = argv[7];
	const std::string before = FileText(target);
	struct stat stBefore;
	if (lstat(target, &stBefore) != 0) {
		perror(target);
		return 2;
	}
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
		perror("prctl");
		return 2;
	}
	void *mem = mmap(nullptr, sizeof(RaceShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return 2;
	auto *shared = new (mem) RaceShared();
	pid_t racer = fork();
	if (racer == 0)
		Racer(uid, kind, name, target, shared);
	pid_t child = fork();
	if (child == 0) {
		execvp(argv[9], argv + 9);
		perror("exec");
		_exit(127);
	}
	int status = -1;
	for (;;) {
		int st;
		pid_t r = waitpid(-1, &st, 0);
		if (r == child) {
			status = st;
			shared->stop = 1;
		}
		if (r == -1 && errno == ECHILD)
			break;
	}
	struct stat stAfter;
	const bool changed = lstat(target, &stAfter) != 0 || FileText(target) != before ||
			     stAfter.st_mode != stBefore.st_mode || stAfter.st_uid != stBefore.st_uid ||
			     stAfter.st_mtim.tv_sec != stBefore.st_mtim.tv_sec ||
			     stAfter.st_mtim.tv_nsec != stBefore.st_mtim.tv_nsec;
	FILE *f = fopen(out, "w");
	if (!f) {
		perror(out);
		return 2;
	}
	fprintf(f, "status %d\nplanted %ld\ntarget_changed %d\n", status, shared->planted.load(), changed ? 1 : 0);
	Survey("/tmp", uid, secret, f);
	fclose(f);
	return 0;
}

// Sets the boot lock's semaphore to value, creating the set: a lock left
// taken, for the tests that show a checker sees one.
int SemSet(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: vos-campaign semset VALUE\n");
		return 2;
	}
	int id = semget(TAVO_BOOT_SEM_KEY, 1, IPC_CREAT | 0600);
	if (id == -1 || semctl(id, 0, SETVAL, atoi(argv[2])) == -1) {
		perror("semaphore");
		return 2;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 2 && strcmp(argv[1], "reap") == 0)
		return Reap(argc, argv);
	if (argc >= 2 && strcmp(argv[1], "lockrace") == 0)
		return LockRace(argc, argv);
	if (argc >= 2 && strcmp(argv[1], "semset") == 0)
		return SemSet(argc, argv);
	if (argc >= 2 && strcmp(argv[1], "race") == 0)
		return Race(argc, argv);
	fprintf(stderr, "usage: vos-campaign reap|lockrace|semset|race ...\n");
	return 2;
}
