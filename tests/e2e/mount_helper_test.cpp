// The mount helper, as mount(8) runs it for an /etc/fstab line: it checks
// the options and the mount point, starts dravik detached, returns once the
// mount answers (or with dravik's status and error line), and says so when
// the mount point is already served. Then the same through mount(8) itself,
// with an fstab of the test's own, in a private mount namespace where the
// helper is in /sbin.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace dravik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHelper = fs::path(DRAVIK_BINARY).parent_path() / "mount.dravik";

// The process ids the helper reports with -v ("... as process N").
std::vector<pid_t> started_pids(const std::string& err) {
  static const std::regex started("as process ([0-9]+)");
  std::vector<pid_t> pids;
  for (auto match = std::sregex_iterator(err.begin(), err.end(), started); match != std::sregex_iterator(); ++match) {
    pids.push_back(static_cast<pid_t>(std::stol((*match)[1])));
  }
  return pids;
}

// Standard error without the start's warnings, which the helper copies
// there ("mount.dravik: warning: ...", continued on indented lines).
std::string without_warnings(const std::string& err) {
  std::string out;
  bool warning = false;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    start = end;
    const std::size_t prefix = line.find(": ");
    const std::string rest = prefix == std::string::npos ? line : line.substr(prefix + 2);
    if (rest.starts_with("warning: ")) {
      warning = true;
    } else if (!(warning && rest.starts_with("         "))) {
      warning = false;
      out += line;
    }
  }
  return out;
}

// Gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return true;
  }
  const auto state = stat.rfind(") ");
  return state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0;
}

class MountHelper : public ::testing::Test {
 protected:
  MountHelper() {
    write_file(tree.path() / "a.txt", "hello\n");
    fs::create_directory(mountpoint);
    write_config(dir.path() / "pub.toml", nginx.url(), mountpoint);
  }
  ~MountHelper() override {
    for (const fs::path& path : mounted_paths) {
      if (mount_table_line(path)) {
        run_process({.argv = {"fusermount3", "-u", "-z", "--", path.string()}, .timeout = 10s});
      }
    }
    // The programs the helper started, should one still run: by their ids.
    for (pid_t pid : pids) {
      if (!ended(pid)) ::kill(pid, SIGKILL);
    }
  }

  static void write_config(const fs::path& file, const std::string& server, const fs::path& mount) {
    write_file(file, "server = \"" + server + "\"\nmountpoint = \"" + mount.string() + "\"\n");
  }

  // Why a private mount namespace cannot be had here, if it cannot.
  static std::optional<std::string> no_mount_namespace() {
    if (::geteuid() != 0) return "needs root for a private mount namespace";
    if (run_process({.argv = {"unshare", "-m", "true"}, .timeout = 10s}).exit_status != 0) {
      return "cannot create a mount namespace here";
    }
    return std::nullopt;
  }

  // Runs the bash script in a private mount namespace where mount(8)
  // finds the helper in /sbin and reads the test's fstab; status 99 when
  // the helper could not be laid over /usr/sbin.
  ProcessResult with_mount_helpers(const std::string& script,
                                   std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    const fs::path helpers = dir.path() / "sbin";
    fs::create_directories(helpers);
    fs::create_symlink(kHelper, helpers / "mount.dravik");
    fs::create_symlink("mount.dravik", helpers / "mount.fuse.dravik");
    env.emplace_back("HELPERS", helpers.string());
    env.emplace_back("LIBMOUNT_FSTAB", (dir.path() / "fstab").string());
    const std::string prologue =
        "set -u\nmount -t overlay overlay -o \"lowerdir=$HELPERS:/usr/sbin\" /usr/sbin || exit 99\n";
    ProcessResult result =
        run_process({.argv = {"unshare", "-m", "--propagation", "private", "bash", "-c", prologue + script},
                     .env = std::move(env),
                     .timeout = 120s});
    for (pid_t pid : started_pids(result.err)) pids.insert(pid);
    return result;
  }

  ProcessResult helper(std::vector<std::string> arguments, const fs::path& cwd = {}) {
    arguments.insert(arguments.begin(), kHelper.string());
    ProcessResult result = run_process({.argv = std::move(arguments), .cwd = cwd, .timeout = 60s});
    for (pid_t pid : started_pids(result.err)) pids.insert(pid);
    return result;
  }

  // The helper mounts with these arguments, a.txt reads through the mount,
  // and umount ends the program it started.
  void mount_read_and_unmount(const std::string& what, std::vector<std::string> arguments, const fs::path& cwd) {
    ProcessResult mounted = helper(std::move(arguments), cwd);
    ASSERT_EQ(mounted.exit_status, 0) << what << "\n" << mounted.err;
    const auto started = started_pids(mounted.err);
    ASSERT_EQ(started.size(), 1u) << what << "\n" << mounted.err;
    EXPECT_EQ(read_file(mountpoint / "a.txt"), "hello\n") << what;
    ProcessResult unmounted = run_process({.argv = {"umount", mountpoint.string()}, .timeout = 20s});
    EXPECT_EQ(unmounted.exit_status, 0) << what << "\n" << unmounted.err;
    EXPECT_TRUE(wait_until([&] { return ended(started.front()); }, 15s)) << what;
  }

  TempDir tree;
  Nginx nginx{NginxOptions{.root = tree.path()}};
  TempDir dir;
  fs::path mountpoint = dir.path() / "mnt";
  std::vector<fs::path> mounted_paths{mountpoint};
  std::set<pid_t> pids;
};

TEST_F(MountHelper, MountsOnceAnsweringThenUnmountsWithUmount) {
  // What mount(8) passes for the options "_netdev,nofail".
  ProcessResult mounted = helper({(dir.path() / "pub.toml").string(), mountpoint.string(), "-v", "-o", "rw,_netdev,nofail"});
  ASSERT_EQ(mounted.exit_status, 0) << mounted.err;
  ASSERT_EQ(pids.size(), 1u) << mounted.err;
  const pid_t dravik = *pids.begin();

  // Serving when the helper returns: no waiting here.
  auto line = mount_table_line(mountpoint);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("dravik-http ")) << *line;
  EXPECT_EQ(read_file(mountpoint / "a.txt"), "hello\n");
  // Detached: a session of its own, not the helper's.
  EXPECT_EQ(::getsid(dravik), dravik);

  // mount -a runs the helper again for a line that is mounted already.
  ProcessResult again = helper({(dir.path() / "pub.toml").string(), mountpoint.string(), "-o", "rw,_netdev,nofail"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_NE(again.err.find(mountpoint.string() + " is already mounted by dravik"), std::string::npos) << again.err;
  EXPECT_EQ(started_pids(again.err).size(), 0u);

  ProcessResult unmounted = run_process({.argv = {"umount", mountpoint.string()}, .timeout = 20s});
  EXPECT_EQ(unmounted.exit_status, 0) << unmounted.err;
  EXPECT_TRUE(wait_until([&] { return ended(dravik); }, 15s));
  EXPECT_FALSE(mount_table_line(mountpoint));
}

// The program runs from the root directory, so the helper hands it the
// configuration by its full name; the mount point is compared as a path,
// not as text.
TEST_F(MountHelper, TakesARelativeConfigurationPathAndAMountPointWithATrailingSlash) {
  fs::create_directory(dir.path() / "elsewhere");
  struct Case {
    const char* what;
    fs::path cwd;
    std::string conf;
    std::string mount;
  };
  const Case cases[] = {
      {"a configuration path relative to the helper's directory", dir.path(), "pub.toml", mountpoint.string()},
      {"a relative path climbing out of another directory", dir.path() / "elsewhere", "../pub.toml",
       mountpoint.string()},
      {"a mount point with a trailing slash", tree.path(), (dir.path() / "pub.toml").string(),
       mountpoint.string() + "/"},
  };
  for (const Case& c : cases) {
    mount_read_and_unmount(c.what, {c.conf, c.mount, "-v", "-o", "rw"}, c.cwd);
  }
}

// dravik runs from "/" once started; a password file named relatively, in
// the configuration file or among the options, is still the one meant.
TEST_F(MountHelper, FindsAPasswordFileNamedRelatively) {
  Nginx guarded(
      NginxOptions{.root = tree.path(), .basic_auth = std::make_pair(std::string("reader"), std::string("pw-1"))});
  write_file(dir.path() / "pub.password", "pw-1\n");
  write_file(dir.path() / "guarded.toml", "server = \"" + guarded.url() + "\"\nmountpoint = \"" + mountpoint.string() +
                                              "\"\nusername = \"reader\"\npassword_file = \"pub.password\"\n");
  fs::create_directory(dir.path() / "elsewhere");
  struct Case {
    const char* what;
    fs::path cwd;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"in the configuration file, beside it", dir.path() / "elsewhere", {"../guarded.toml", mountpoint.string()}},
      {"among the options of a URL line", dir.path(),
       {guarded.url(), mountpoint.string(), "-o", "username=reader,password_file=pub.password"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("-v");
    mount_read_and_unmount(c.what, std::move(arguments), c.cwd);
  }
}

TEST_F(MountHelper, AFailedStartEndsWithTheProgramsStatusAndErrorLine) {
  Nginx gone(NginxOptions{.root = tree.path()});
  const std::string unreachable = gone.url();
  gone.stop();
  write_config(dir.path() / "down.toml", unreachable, mountpoint);
  write_config(dir.path() / "nodir.toml", nginx.url(), dir.path() / "missing");
  write_file(dir.path() / "noserver.toml", "mountpoint = \"" + mountpoint.string() + "\"\n");

  struct Case {
    std::string config;
    fs::path mount;
    int status;
    std::string message;  // the first line on standard error, after "mount.dravik: "
    std::string added;    // what the second line, which says what happened, holds; "": no second line
  };
  const Case cases[] = {
      {"down.toml", mountpoint, 5,
       "Connection failed. Check server address and credentials HTTP None: error sending request for url (" +
           unreachable + "//): ",
       unreachable + "// did not answer: the connection was refused"},
      {"nodir.toml", dir.path() / "missing", 4, "The mountpoint must be a directory",
       "The mount point \"" + (dir.path() / "missing").string() + "\" does not exist"},
      {"noserver.toml", mountpoint, 2, "Server is not set in config. Set `server` directive.", ""},
      {"absent.toml", mountpoint, 1, "Can't read config file - configuration file \"", ""},
  };
  for (const Case& c : cases) {
    ProcessResult result = helper({(dir.path() / c.config).string(), c.mount.string(), "-o", "rw"});
    EXPECT_EQ(result.exit_status, c.status) << c.config << "\n" << result.err;
    const std::string err = without_warnings(result.err);
    EXPECT_TRUE(err.starts_with("mount.dravik: " + c.message)) << c.config << "\n" << result.err;
    const auto lines = std::count(err.begin(), err.end(), '\n');
    EXPECT_EQ(lines, c.added.empty() ? 1 : 2) << c.config << "\n" << result.err;
    if (!c.added.empty()) {
      EXPECT_NE(err.find("\nmount.dravik: " + c.added), std::string::npos) << c.config << "\n" << result.err;
    }
    EXPECT_FALSE(mount_table_line(mountpoint)) << c.config;
  }
}

// A server that takes the request and never answers, with the stall
// timeout off: dravik's start would wait for ever, and "mount -a" with it.
TEST_F(MountHelper, GivesUpOnAStartThatTakesConnectTimeoutPlusThirtySeconds) {
  ScriptedServer silent(R"({"routes": [{"path": "//", "delay_ms": 600000, "body": "[]"}]})");
  write_file(dir.path() / "silent.toml", "server = \"" + silent.url() + "\"\nmountpoint = \"" + mountpoint.string() +
                                             "\"\nconnect_timeout = 1\nstall_timeout = 0\n");
  const auto start = std::chrono::steady_clock::now();
  ProcessResult result = helper({(dir.path() / "silent.toml").string(), mountpoint.string(), "-v", "-o", "rw"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 5) << result.err;
  EXPECT_NE(result.err.find("mount.dravik: dravik did not mount " + mountpoint.string() +
                            " within 31 s (connect_timeout 1 s + 30 s): gave up and stopped it\n"),
            std::string::npos)
      << result.err;
  EXPECT_GE(waited, 31s);
  ASSERT_EQ(pids.size(), 1u) << result.err;
  EXPECT_TRUE(wait_until([&] { return ended(*pids.begin()); }, 15s));
  EXPECT_FALSE(mount_table_line(mountpoint));
}

TEST_F(MountHelper, RefusesWhatItCannotDoBeforeStartingAnything) {
  const std::string conf = (dir.path() / "pub.toml").string();
  fs::create_directory(dir.path() / "other");
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string message;  // part of standard error
  };
  const Case cases[] = {
      {"another mount point", {conf, (dir.path() / "other").string()}, 1,
       "the mount point " + (dir.path() / "other").string() + " is not the mountpoint " + mountpoint.string() +
           " that " + conf + " names"},
      // dravik refuses it, naming the key probably meant.
      {"an unknown option", {conf, mountpoint.string(), "-o", "rw,_netdev,uid=5,bogus=5"}, 1,
       "mount.dravik: error: unknown key \"bogus\" in -o\n"},
      {"a mistyped key", {conf, mountpoint.string(), "-o", "rw,alow_other=false"}, 1,
       "mount.dravik: error: unknown key \"alow_other\" in -o. Did you mean `allow_other`?\n"},
      // ps(1) shows every argument; a password goes in a file.
      {"a password", {conf, mountpoint.string(), "-o", "rw,password=pw-SECRET"}, 1, "give password_file=PATH"},
      {"a password in a URL", {"https://reader:pw-SECRET@127.0.0.1:1/pub", mountpoint.string()}, 1,
       "give username=USER,password_file=PATH"},
      {"an option in another namespace", {conf, mountpoint.string(), "-N", "1"}, 1, "(-N) is not supported"},
      {"one argument", {conf}, 1, "Usage: mount.dravik CONFIG|URL MOUNTPOINT"},
      {"an unknown flag", {conf, mountpoint.string(), "-x"}, 1, "Usage: mount.dravik CONFIG|URL MOUNTPOINT"},
      // A key's value is checked before anything starts.
      {"a bad key value", {conf, mountpoint.string(), "-o", "uid=nobody"}, 1, "Invalid `uid`"},
      // -f: everything but the mount; -s: unknown options only warned about.
      {"a fake mount",
       {conf, mountpoint.string(), "-f", "-o", "defaults,ro,noauto,user,x-systemd.after=a,comment=b,debug,transport=device"},
       0, ""},
      {"a sloppy fake mount", {conf, mountpoint.string(), "-sf", "-o", "rw,nonsense"}, 0,
       "ignoring the mount option \"nonsense\""},
  };
  for (const Case& c : cases) {
    ProcessResult result = helper(c.arguments);
    EXPECT_EQ(result.exit_status, c.status) << c.what << "\n" << result.err;
    EXPECT_EQ(result.err.find("pw-SECRET"), std::string::npos) << c.what;
    if (c.message.empty()) {
      EXPECT_EQ(without_warnings(result.err), "") << c.what << "\n" << result.err;
    } else {
      EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << "\n" << result.err;
    }
    EXPECT_FALSE(mount_table_line(mountpoint)) << c.what;
  }
}

// mount(8) looks for helpers in /sbin only; a private mount namespace with
// the helper laid over /usr/sbin lets it find ours without touching the
// system, and LIBMOUNT_FSTAB points it at the test's fstab.
TEST_F(MountHelper, AnFstabLineMountsWithMountAndMountAll) {
  if (auto why = no_mount_namespace()) GTEST_SKIP() << *why;
  const fs::path second = dir.path() / "mnt2";
  fs::create_directory(second);
  mounted_paths.push_back(second);
  write_file(dir.path() / "second.yaml", "server: " + nginx.url() + "\nmountpoint: " + second.string() + "\n");
  // The second names its file without the extension: dravik finds .yaml.
  write_file(dir.path() / "fstab", (dir.path() / "pub.toml").string() + "  " + mountpoint.string() +
                                       "  dravik  _netdev,nofail  0  0\n" + (dir.path() / "second").string() + "  " +
                                       second.string() + "  fuse.dravik  defaults,noauto  0  0\n");

  const std::string script = R"(
trap 'umount -l "$FIRST" "$SECOND" 2>/dev/null' EXIT
mount -v "$FIRST"; echo "mount first: $?"
cat "$FIRST/a.txt"
mount -a; echo "mount -a: $?"
findmnt -rn -o SOURCE,FSTYPE --mountpoint "$SECOND" || echo "second not mounted"
mount -v "$SECOND"; echo "mount second: $?"
cat "$SECOND/a.txt"
umount "$FIRST"; echo "umount first: $?"
umount "$SECOND"; echo "umount second: $?"
findmnt -rn -t fuse.dravik -o SOURCE,TARGET | grep -F "$DIR" || echo "nothing mounted"
)";
  ProcessResult result = with_mount_helpers(
      script, {{"FIRST", mountpoint.string()}, {"SECOND", second.string()}, {"DIR", dir.path().string()}});
  ASSERT_NE(result.exit_status, 99) << result.err;
  EXPECT_NE(result.err.find(mountpoint.string() + " is already mounted by dravik"), std::string::npos) << result.err;
  EXPECT_EQ(result.out,
            "mount first: 0\n"
            "hello\n"
            "mount -a: 0\n"
            "second not mounted\n"
            "mount second: 0\n"
            "hello\n"
            "umount first: 0\n"
            "umount second: 0\n"
            "nothing mounted\n")
      << result.err;
  EXPECT_EQ(pids.size(), 2u) << result.err;
  for (pid_t pid : pids) EXPECT_TRUE(wait_until([&] { return ended(pid); }, 15s)) << pid;
}

// What mount(8) shows on its terminal: the start's warnings (a file's
// unknown keys), and an option that is no key refused with the key meant.
TEST_F(MountHelper, MountShowsTheStartsWarningsAndRefusesAMistypedOption) {
  if (auto why = no_mount_namespace()) GTEST_SKIP() << *why;
  const fs::path second = dir.path() / "mnt2";
  fs::create_directory(second);
  mounted_paths.push_back(second);
  write_file(dir.path() / "warned.toml", "server = \"" + nginx.url() + "\"\nmountpoint = \"" + mountpoint.string() +
                                             "\"\ncolour = \"red\"\nmetadata_tll = 5\n");
  write_file(dir.path() / "fstab", (dir.path() / "warned.toml").string() + "  " + mountpoint.string() +
                                       "  dravik  noauto  0  0\n" + nginx.url() + "  " + second.string() +
                                       "  fuse.dravik  noauto,alow_other=false  0  0\n");
  const std::string script = R"(
trap 'umount -l "$FIRST" "$SECOND" 2>/dev/null' EXIT
mount "$FIRST" 2>"$DIR/first.err"; echo "mount: $?"
cat "$FIRST/a.txt"
umount "$FIRST"; echo "umount: $?"
mount "$SECOND" 2>"$DIR/second.err"; echo "mount mistyped: $?"
findmnt -rn --mountpoint "$SECOND" || echo "not mounted"
)";
  ProcessResult result = with_mount_helpers(
      script, {{"FIRST", mountpoint.string()}, {"SECOND", second.string()}, {"DIR", dir.path().string()}});
  ASSERT_NE(result.exit_status, 99) << result.err;
  EXPECT_EQ(result.out, "mount: 0\nhello\numount: 0\nmount mistyped: 1\nnot mounted\n") << result.err;
  const std::string first = read_file(dir.path() / "first.err");
  for (const char* line : {"mount.dravik: warning: Unknown key \"colour\" in config is ignored.\n",
                           "mount.dravik: warning: Unknown key \"metadata_tll\" in config is ignored. Did you mean "
                           "`metadata_ttl`?\n",
                           "mount.dravik: warning: Insecure server detected. Set `username` and `password` directives "
                           "to use auth.\n"}) {
    EXPECT_NE(first.find(line), std::string::npos) << line << "\n" << first;
  }
  EXPECT_EQ(without_warnings(first), "") << first;
  EXPECT_EQ(read_file(dir.path() / "second.err"),
            "mount.fuse.dravik: error: unknown key \"alow_other\" in -o. Did you mean `allow_other`?\n");
}

// A URL line with dravik's keys among its options, through mount(8); the
// helper's syslog lines, each at its level's priority, reach a socket of
// the test's own through the system's logger (a wrapper laid over
// /usr/local/bin only adds the socket).
TEST_F(MountHelper, AUrlLineMountsWithItsKeysAndLogsAtEachLevelsPriority) {
  if (auto why = no_mount_namespace()) GTEST_SKIP() << *why;
  const fs::path down = dir.path() / "mnt-down";
  fs::create_directory(down);
  mounted_paths.push_back(down);
  Nginx gone(NginxOptions{.root = tree.path()});
  const std::string unreachable = gone.url();
  gone.stop();
  write_file(dir.path() / "fstab", nginx.url() + "  " + mountpoint.string() +
                                       "  dravik  _netdev,nofail,uid=1000,umask=027,metadata_ttl=300  0  0\n" +
                                       unreachable + "  " + down.string() + "  fuse.dravik  noauto  0  0\n");
  const fs::path socket = dir.path() / "syslog.socket";
  BackgroundProcess syslog({.argv = {"python3", "-c",
                                     "import socket, sys\n"
                                     "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                                     "s.bind(sys.argv[1])\n"
                                     "print('ready', flush=True)\n"
                                     "while True:\n"
                                     "    print(s.recv(65536).decode('utf-8', 'replace').replace('\\n', ' '), flush=True)\n",
                                     socket.string()}});
  ASSERT_TRUE(syslog.wait_for_output("ready", 10s));
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  write_file(bin / "logger", "#!/bin/sh\nexec /usr/bin/logger -u \"" + socket.string() + "\" \"$@\"\n");
  fs::permissions(bin / "logger", fs::perms::owner_all);

  // mount(8) runs helpers with a PATH of its own, where /usr/local/bin
  // comes before /usr/bin.
  const std::string script = R"(
mount -t overlay overlay -o "lowerdir=$BIN:/usr/local/bin" /usr/local/bin || exit 99
trap 'umount -l "$FIRST" 2>/dev/null' EXIT
mount "$FIRST"; echo "mount: $?"
stat -c '%u %a' "$FIRST/a.txt"
findmnt -rn -o FSTYPE --mountpoint "$FIRST"
umount "$FIRST"; echo "umount: $?"
mount "$DOWN"; echo "mount down: $?"
)";
  ProcessResult result = with_mount_helpers(script, {{"FIRST", mountpoint.string()},
                                                     {"DOWN", down.string()},
                                                     {"BIN", bin.string()},
                                                     {"DRAVIK_LOG", "info,dravik::client=debug"}});
  ASSERT_NE(result.exit_status, 99) << result.err;
  EXPECT_EQ(result.out, "mount: 0\n1000 440\nfuse.dravik\numount: 0\nmount down: 5\n") << result.err;
  EXPECT_NE(result.err.find("mount.fuse.dravik: Connection failed. Check server address and credentials HTTP None: "),
            std::string::npos)
      << result.err;

  // Every level, each at its priority (facility user: 8 + severity).
  const std::pair<const char*, const char*> levels[] = {
      {" ERROR dravik] Connection failed.", "<11>"},
      {" WARN  dravik::config] Insecure server detected.", "<12>"},
      {" INFO  dravik] Mounted ", "<14>"},
      {" DEBUG dravik::client] Fetching path ", "<15>"},
  };
  for (const auto& [line, priority] : levels) {
    EXPECT_TRUE(wait_until([&] { return syslog.out_so_far().find(line) != std::string::npos; }, 10s))
        << line << "\n" << syslog.out_so_far();
  }
  std::size_t start = 0;
  const std::string received = syslog.out_so_far();
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    const std::string datagram = received.substr(start, end - start);
    start = end == std::string::npos ? received.size() : end + 1;
    for (const auto& [line, priority] : levels) {
      const std::string level = std::string(line).substr(0, 7);
      if (datagram.find("Z" + level) != std::string::npos) {
        EXPECT_TRUE(datagram.starts_with(priority)) << datagram;
      }
    }
  }
}

}  // namespace
}  // namespace dravik::testing
