// The stats file: its name, its bytes, and what the opening refuses. White
// box: reads the library's stats_file_ready and calls open_stats_file and
// format_high_water_snapshot directly. This executable's btrace_traceback_key
// takes the place of the library's weak one.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <iostream>
#include <string>
#include <thread>

#include "internal.h"
#include "stats_file_fixture.h"

namespace {
const char *key_text;     // null: leave the buffer alone, as the library's own hook
// Wins over key_text when both are set.
bool key_fill_no_nul;
// The tests compare it with absolute counts (0, 1 and 2) and nothing here resets it, so a test
// relies on these three globals starting fresh.
int key_calls;
}  // namespace

// Defined between the two unnamed namespaces on purpose: inside one it would have internal
// linkage, and the library would go on calling its own hook.
extern "C" void btrace_traceback_key(char *buffer, size_t size) {
    ++key_calls;
    // Fills the buffer to its last byte, so the key has no terminating NUL; snprintf below cuts a
    // long key and terminates it.
    if (key_fill_no_nul) memset(buffer, 'k', size);
    else if (key_text) snprintf(buffer, size, "%s", key_text);
}

namespace {

using StatsFile = TrackingTest;

std::string dir_path(const std::string &name) { return std::string(KESTRO_STATS_DIR) + "/" + name; }

// An empty part keeps its separators: ("kt", "", "s1", 42) gives "kt__s1_42.kestro".
std::string name_for(const char *comm, const char *fru, const char *slot, pid_t pid) {
    return std::string(comm) + "_" + fru + "_" + slot + "_" + std::to_string(pid) + ".kestro";
}

// Appends by count, so NUL bytes survive and whole files can be compared. A file that cannot be
// opened reads as empty, so callers that care also check the size or use lstat.
std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Replaces what the file held. fputs stops at the first NUL, so the text must contain none; the
// callers pass runs of one letter.
void write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

// Renames the calling thread only, while /proc/self/stat shows the main thread's name, so this has
// to run on the main thread to have an effect there. Linux keeps at most 15 bytes.
void set_comm(const char *name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

// The command name as the library reads it. qemu-user answers /proc/self/stat
// itself, with the program's file name whatever the thread was renamed to.
std::string comm_now() {
    char comm[64] = "";
    if (FILE *f = fopen("/proc/self/stat", "r")) {
        int pid;
        // The scan takes up to 63 characters and stops at the first ')'. A thread named ")x" gives
        // "42 ()x) ...": nothing stands before the ')', only the pid is converted, and the result
        // is the empty string.
        if (fscanf(f, "%d (%63[^)]) ", &pid, comm) < 2) comm[0] = 0;
        fclose(f);
    }
    return comm;
}
// Leaves the thread named "kt"; a caller that needs another name sets it afterwards.
bool rename_shows() {
    set_comm("kt");
    return comm_now() == "kt";
}
const char *rename_reason = "the thread's new name does not show in /proc/self/stat (qemu-user)";

// This process's file for the slot text, as an earlier process left it: n
// bytes of 'x'.
std::string earlier_file(const char *slot, size_t n) {
    // The name and the slot must be set before the path is worked out, as both are part of it. The
    // fru part is fixed, so PROCESS_FRU has to be "kestro-test" when the library opens the file.
    set_comm("kt");
    setenv("PROCESS_SLOT", slot, 1);
    const std::string path = dir_path(name_for(comm_now().c_str(), "kestro-test", slot, getpid()));
    // The result is ignored because the directory may already be there; if it could not be made,
    // write_text fails the test.
    mkdir(KESTRO_STATS_DIR, 0777);
    write_text(path, std::string(n, 'x'));
    return path;
}

TEST_F(StatsFile, NameIsMadeFromCommandFruSlotAndPid) {
    // Without renaming, the command part is the program's own name, and the
    // unparsable stat line cannot be made.
    const bool renames = rename_shows();
    if (!renames) std::cout << "[   NOTE   ] " << rename_reason << ": command part unchecked\n";
    struct row {
        const char *comm, *fru, *slot;  // null: variable unset
        const char *want_comm, *want_fru, *want_slot;
    } rows[] = {
        {"my app", nullptr, nullptr, "my_app", "FRU", "SLOT_NUM"},
        {"kt", "", "s1", "kt", "", "s1"},  // set but empty: two underscores
        {"a/b c", "fru/../x", "../../etc", "a_b_c", "fru_.._x", ".._.._etc"},
        {")x", "f", "s", "process", "f", "s"},  // the stat line does not parse
    };
    for (const row &r : rows) {
        if (!renames && r.comm[0] == ')') continue;
        // A file is made once per process, so each row needs a process of its own, which also
        // confines the changed name and environment. The file outlives the child and is found by
        // the pid returned.
        pid_t pid = in_child([&] {
            set_comm(r.comm);
            if (r.fru) setenv("PROCESS_FRU", r.fru, 1); else unsetenv("PROCESS_FRU");
            if (r.slot) setenv("PROCESS_SLOT", r.slot, 1); else unsetenv("PROCESS_SLOT");
            open_stats_file();
            EXPECT_EQ(stats_file_ready, 1u);
        });
        std::vector<std::string> files = stats_files_of(pid);
        std::string comm = renames ? r.want_comm : comm_now();
        // For the third row this is "a_b_c_fru_.._x_.._.._etc_<pid>.kestro": slashes and spaces
        // become underscores while dots stay, so "../../etc" cannot lead out of the directory.
        std::string want = dir_path(name_for(comm.c_str(), r.want_fru, r.want_slot, pid));
        ASSERT_EQ(files.size(), 1u) << r.comm;
        EXPECT_EQ(files[0], want);
        struct stat st;
        ASSERT_EQ(lstat(want.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, KESTRO_STATS_FILE_SIZE);
        // The mask can only be read by setting it, hence the second call to put it back.
        mode_t mask = umask(0);
        umask(mask);
        // The file is expected to be asked for with 0744 and cut by the mask: 022 leaves 0744, 027
        // would leave 0740.
        EXPECT_EQ(st.st_mode & 0777, 0744 & ~mask);
        EXPECT_EQ(read_file(want), std::string(KESTRO_STATS_FILE_SIZE, '\0'));
        remove_stats_files(pid);
    }
}

TEST_F(StatsFile, KeyHeadsTheFileAndLaterBytesKeepTheirContent) {
    const std::string path = earlier_file("KeyHeads", 200);
    key_text = "KEY-123";
    open_stats_file();
    ASSERT_EQ(stats_file_ready, 1u);
    // Seven key bytes and the NUL replace the first 8 of the 200 old bytes, 192 of them stay, and
    // the growth to full size reads as zeros.
    std::string want = "KEY-123" + std::string(1, '\0') + std::string(192, 'x') +
                       std::string(KESTRO_STATS_FILE_SIZE - 200, '\0');
    EXPECT_EQ(read_file(path), want);
    EXPECT_EQ(memcmp(stats_file_map, want.data(), want.size()), 0);  // the mapping is the file

    // A second call after a success returns without asking for the key again, so the count stays
    // at 1.
    open_stats_file();  // once per process
    EXPECT_EQ(key_calls, 1);
}

TEST_F(StatsFile, DefaultKeyWritesOnlyItsNul) {
    const std::string path = earlier_file("DefaultKey", 64);
    open_stats_file();
    ASSERT_EQ(stats_file_ready, 1u);
    std::string got = read_file(path);
    ASSERT_EQ(got.size(), (size_t)KESTRO_STATS_FILE_SIZE);
    EXPECT_EQ(got[0], '\0');
    // Bytes 1 to 63 are the rest of the 64 that were there before: only byte 0 was overwritten.
    EXPECT_EQ(got.substr(1, 63), std::string(63, 'x'));
}

TEST_F(StatsFile, KeyWithoutRoomForItsNulLeavesTheFileUnreadyUntilALaterTry) {
    set_comm("kt");
    key_fill_no_nul = true;
    open_stats_file();
    EXPECT_EQ(stats_file_ready, 0u);
    key_fill_no_nul = false;
    key_text = "ok";
    // A failed attempt is not final: this call asks the hook again, which makes the count 2. Only
    // a success ends the attempts.
    open_stats_file();
    EXPECT_EQ(stats_file_ready, 1u);
    EXPECT_EQ(key_calls, 2);
    EXPECT_STREQ(stats_file_map, "ok");
}

// Whatever sits at the file's path, the library opens nothing but a regular
// file of its own user, and never follows a link.
TEST_F(StatsFile, RefusesLinksFifosAndFilesOfOtherUsers) {
    set_comm("kt");
    mkdir(KESTRO_STATS_DIR, 0777);
    enum kind { SYMLINK, DANGLING_SYMLINK, FIFO, OTHER_USER, DIRECTORY };
    for (kind k : {SYMLINK, DANGLING_SYMLINK, FIFO, OTHER_USER, DIRECTORY}) {
        if (k == OTHER_USER && geteuid() != 0) continue;  // needs chown
        // Each kind gets its own slot, "refuse0" to "refuse4", and so its own path. One process
        // can try them all because a refusal leaves the library ready to try again.
        std::string slot = "refuse" + std::to_string(k);
        setenv("PROCESS_SLOT", slot.c_str(), 1);
        const std::string path =
            dir_path(name_for(comm_now().c_str(), "kestro-test", slot.c_str(), getpid()));
        const std::string target = path + ".target";
        switch (k) {
        case SYMLINK:
            // The target starts empty, so a size of 0 afterwards shows that nothing was written
            // through the link.
            close(open(target.c_str(), O_CREAT | O_WRONLY, 0644));
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            break;
        case DANGLING_SYMLINK: ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); break;
        // Nobody holds the other end, so a plain blocking open for reading only or writing only
        // would hang the test here.
        case FIFO: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
        case OTHER_USER:
            close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            break;
        case DIRECTORY: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
        }
        open_stats_file();
        EXPECT_EQ(stats_file_ready, 0u) << k;
        struct stat st;
        switch (k) {
        case SYMLINK:  // the target is neither sized nor written
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 0);
            break;
        case DANGLING_SYMLINK:  // nothing created through the link
            EXPECT_NE(lstat(target.c_str(), &st), 0);
            break;
        case OTHER_USER:
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 0);
            break;
        default: break;
        }
        // All three calls run for each kind; those that do not apply just fail. unlink does not
        // remove a directory, which is why rmdir follows.
        unlink(target.c_str());
        unlink(path.c_str());
        rmdir(path.c_str());
    }
}

TEST_F(StatsFile, OtherThreadsNeverMakeIt) {
    std::thread([] { open_stats_file(); }).join();
    EXPECT_EQ(stats_file_ready, 0u);
    EXPECT_TRUE(stats_files_of(getpid()).empty());
    // The thread is turned away before the hook is asked for a key.
    EXPECT_EQ(key_calls, 0);
}

TEST_F(StatsFile, SnapshotWithNoThreadRegisteredIsZerosAndTheTime) {
    // The four zeros below depend on this: no thread has registered any marks yet.
    ASSERT_EQ(cs_thread_cnt_global, -1);
    last_alloc_time = 1234567;
    char slot[128];
    // The filler shows which bytes get written: the whole 128-byte slot is, with NULs after the
    // text.
    memset(slot, 'z', sizeof slot);
    ASSERT_EQ(format_high_water_snapshot(slot), 0);
    // sizeof counts the literal's own NUL, hence the -1 below: 21 bytes of text, then 107 NULs.
    const char want[] = "\n0, 0, 0, 0, 1234567\n";
    EXPECT_EQ(std::string(slot, sizeof want - 1), want);
    EXPECT_EQ(std::string(slot + sizeof want - 1, 128 - (sizeof want - 1)),
              std::string(128 - (sizeof want - 1), '\0'));

    // A call from another thread is refused with -1 and must leave the buffer as it was.
    char other[128];
    memset(other, 'z', sizeof other);
    int rc = 0;
    std::thread([&] { rc = format_high_water_snapshot(other); }).join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(std::string(other, 128), std::string(128, 'z'));
}

TEST_F(StatsFile, KeyWithoutItsNulIsStillCopiedWithinItsBound) {
    const std::string path = earlier_file("KeyNoNul", 100);
    key_fill_no_nul = true;
    open_stats_file();
    EXPECT_EQ(stats_file_ready, 0u);
    std::string got = read_file(path);
    // The file already has its full size when the key is rejected, so an unready file is not an
    // untouched one.
    ASSERT_EQ(got.size(), (size_t)KESTRO_STATS_FILE_SIZE);
    // 64 bytes of key and 36 old ones make up the 100 that earlier_file wrote.
    EXPECT_EQ(got.substr(0, 64), std::string(64, 'k'));
    EXPECT_EQ(got.substr(64, 36), std::string(36, 'x'));  // nothing past the bound
}

// ---- a hostile /tmp ------------------------------------------------------------
// Each case in a child with a /tmp of its own: what is there, whether the
// file is made, and what must hold afterwards. The host survives every case,
// and errno is as it had it.

std::string own_path() {
    // Both variables must be set, since a null from getenv cannot be added to a string. The pid is
    // the caller's, so the hostile cases call this inside the child.
    return dir_path(name_for(comm_now().c_str(), getenv("PROCESS_FRU"), getenv("PROCESS_SLOT"),
                             getpid()));
}

// The && yields 1 for an entry that is neither "." nor "..", and 0 otherwise. A directory that
// cannot be opened also counts 0.
int entries(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d)) n += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
        closedir(d);
    }
    return n;
}

// The mask 07777 keeps the sticky bit, so that 01777 and 0777 compare as different. A missing path
// gives 0.
mode_t mode_of(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

// mkdir's mode is cut by the umask, so chmod sets the exact one: 01777 would not survive a umask
// of 022. The directory must not exist yet, and giving it to another user needs root.
void make_dir(mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(mkdir(KESTRO_STATS_DIR, 0700), 0);
    ASSERT_EQ(chmod(KESTRO_STATS_DIR, mode), 0);
    ASSERT_EQ(chown(KESTRO_STATS_DIR, owner, owner), 0);
}

const uid_t nobody = 65534;
const std::string victim = "/tmp/victim";

struct hostile_case {
    const char *what;
    const char *fstype, *options;
    unsigned long mount_flags;
    // A plain function pointer, so the lambdas in the table capture nothing and pass state through
    // globals such as key_text.
    void (*prepare)();  // as root, after the mount
    uid_t as_user;      // 0: stays root
    mode_t umask;
    bool ready;
    void (*check)();  // after the attempt
};

const hostile_case hostile_cases[] = {
    {"a full tmpfs", "tmpfs", "size=64k", 0,
     [] {
         // Made while there is still room, so that what runs out of space is the file and not the
         // directory.
         make_dir(0755);
         fill_up("/tmp");
     },
     0, 022, false, nullptr},
    {"a file size limit below the file's", "tmpfs", "size=1m", 0,
     [] {
         rlimit rl;
         ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &rl), 0);
         // Only the soft limit is lowered. Growing a file past it raises SIGXFSZ, whose default
         // action kills the process.
         rl.rlim_cur = 512;
         ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
     },
     0, 022, false,
     [] {  // the host's disposition of SIGXFSZ is as it was, and nothing is pending
         struct sigaction sa;
         ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &sa), 0);
         EXPECT_EQ(sa.sa_handler, SIG_DFL);
         sigset_t set;
         sigpending(&set);
         EXPECT_FALSE(sigismember(&set, SIGXFSZ));
         // With a null new set this only reads the mask: the signal must not be left blocked
         // either.
         sigprocmask(SIG_BLOCK, nullptr, &set);
         EXPECT_FALSE(sigismember(&set, SIGXFSZ));
     }},
    {"a read-only /tmp", "tmpfs", "size=64k", MS_RDONLY, nullptr, 0, 022, false, nullptr},
    {"a symbolic link at the directory's path", "tmpfs", "size=1m", 0,
     [] {
         // The link leads to a real directory anyone may write in, so following it would succeed
         // and leave an entry for the check to find.
         ASSERT_EQ(mkdir("/tmp/elsewhere", 0777), 0);
         ASSERT_EQ(symlink("/tmp/elsewhere", KESTRO_STATS_DIR), 0);
     },
     0, 022, false, [] { EXPECT_EQ(entries("/tmp/elsewhere"), 0); }},
    {"a directory of another user", "tmpfs", "size=1m", 0, [] { make_dir(0755, nobody); }, 0,
     022, false, [] { EXPECT_EQ(entries(KESTRO_STATS_DIR), 0); }},
    {"a directory others may write in, not sticky", "tmpfs", "size=1m", 0,
     [] { make_dir(0777); }, 0, 022, false, [] { EXPECT_EQ(entries(KESTRO_STATS_DIR), 0); }},
    {"a sticky directory others may write in", "tmpfs", "size=1m", 0, [] { make_dir(01777); }, 0,
     022, true, nullptr},
    {"this user's own directory, as an ordinary user", "tmpfs", "size=1m", 0,
     [] { make_dir(0755, nobody); }, nobody, 022, true, nullptr},
    {"no directory, made writable by all", "tmpfs", "size=1m", 0, nullptr, 0, 0, true,
     [] { EXPECT_EQ(mode_of(KESTRO_STATS_DIR), 01777u); }},
    {"no directory, made private", "tmpfs", "size=1m", 0, nullptr, 0, 022, true,
     [] { EXPECT_EQ(mode_of(KESTRO_STATS_DIR), 0755u); }},
    {"a hard link at the file's path to another file of this user", "tmpfs", "size=1m", 0,
     [] {
         make_dir(0755);
         write_text(victim, std::string(100, 'v'));
         // The file is regular and has the right owner, so those two tests alone would accept it;
         // what gives it away is its link count of 2.
         ASSERT_EQ(link(victim.c_str(), own_path().c_str()), 0);
     },
     0, 022, false, [] { EXPECT_EQ(read_file(victim), std::string(100, 'v')); }},
    {"a file system without fallocate (ramfs), and an earlier file", "ramfs", "", 0,
     [] {
         make_dir(0755);
         write_text(own_path(), std::string(200, 'x'));
         key_text = "K";
     },
     0, 022, true,
     [] {
         // "K" and its NUL take 2 of the 200 old bytes, 198 remain, and zeros fill the rest, as on
         // a file system that has fallocate.
         EXPECT_EQ(read_file(own_path()), "K" + std::string(1, '\0') + std::string(198, 'x') +
                                              std::string(KESTRO_STATS_FILE_SIZE - 200, '\0'));
     }},
};

TEST_F(StatsFile, AHostileTmpNeverKillsTheHost) {
    SKIP_WITHOUT_PRIVATE_TMP();
    set_comm("kt");
    for (const hostile_case &c : hostile_cases) {
        SCOPED_TRACE(c.what);
        // The mount, the lowered limit, the umask and the dropped user cannot leak into the next
        // case, because each ends with its child.
        in_child([&] {
            ASSERT_TRUE(private_tmp(c.fstype, c.options, c.mount_flags)) << strerror(errno);
            umask(c.umask);
            // Has to come before the change of user: it may chown, which needs root.
            if (c.prepare) c.prepare();
            if (c.as_user) {
                // The group goes first: once setuid has given up root, the process may no longer
                // change its group.
                ASSERT_EQ(setgid(c.as_user), 0);
                ASSERT_EQ(setuid(c.as_user), 0);
                prctl(PR_SET_DUMPABLE, 1);  // its /proc files as an ordinary process has them
            }
            // A value the file calls are not expected to set, stored last before the call and
            // compared first after it, so that no other call can disturb it.
            errno = EILSEQ;
            open_stats_file();
            EXPECT_EQ(errno, EILSEQ) << strerror(errno);
            EXPECT_EQ(stats_file_ready, c.ready ? 1u : 0u);
            if (c.ready) {
                struct stat st;
                ASSERT_EQ(lstat(own_path().c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_size, KESTRO_STATS_FILE_SIZE);
                EXPECT_EQ(st.st_uid, geteuid());
            }
            if (c.check) c.check();
        });
    }
}

}  // namespace
