// Runs the built service as a process: command line, configuration failures,
// the start line, signals and the orderly stop.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string BinaryPath() {
  if (const char* dir = std::getenv("SMS_BINARY_DIR")) return std::string(dir) + "/sms";
  // Run by hand: the binary whose start-up opens nothing, beside the build's own.
  return (fs::read_symlink("/proc/self/exe").parent_path() / ".." / ".." / "shell" / "sms").string();
}

// A child process of the built binary with its standard output and error
// captured (or both in one pipe, to see their relative order).
class Service {
 public:
  Service(const std::vector<std::string>& args, const fs::path& cwd,
          const std::vector<std::pair<std::string, std::string>>& env = {}, bool merge = false) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    if (!merge) {
      EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    }
    std::string binary = BinaryPath();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(merge ? out[1] : err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv = {binary.data()};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    out_fd_ = out[0];
    if (!merge) close(err[1]), err_fd_ = err[0];
  }
  ~Service() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads until `needle` shows in standard error (or the merged stream).
  bool WaitForErr(std::string_view needle, milliseconds limit = milliseconds(10000)) {
    auto deadline = steady_clock::now() + limit;
    while ((err_fd_ >= 0 ? err : out).find(needle) == std::string::npos) {
      if (steady_clock::now() > deadline || !Pump(milliseconds(100))) return false;
    }
    return true;
  }
  void Signal(int sig) { kill(pid_, sig); }

  // Reads both streams to their end and returns the exit status (-1 if the
  // process did not end normally within the limit).
  int Wait(milliseconds limit = milliseconds(10000)) {
    auto deadline = steady_clock::now() + limit;
    while (Pump(milliseconds(100))) {
      if (steady_clock::now() > deadline) return -1;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string out, err;

 private:
  // One poll round; false once both streams are closed.
  bool Pump(milliseconds wait) {
    std::vector<pollfd> fds;
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    if (fds.empty()) return false;
    poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    for (const auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(p.fd, buf, sizeof buf);
      bool is_out = p.fd == out_fd_;
      if (n > 0) {
        (is_out ? out : err).append(buf, static_cast<std::size_t>(n));
      } else {
        close(p.fd);
        (is_out ? out_fd_ : err_fd_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool exited_ = false;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A text-form line at `level` with `msg` (as quoted in the line), written
// through the entry point's context.
std::string MainLine(const std::string& level, const std::string& msg) {
  return "^time=\"[^\"]+\" level=" + level + " msg=" + msg + " tag=__main__ version=v3\\.0\\.4$";
}

const char kTimeStamp[] = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sms-life-XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::create_directories(dir_ / "config");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "config" / name) << text;
  }

  fs::path dir_;
};

TEST_F(LifecycleTest, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    std::string out_prefix;
    std::string err_regex;  // empty: nothing on standard error
  } cases[] = {
      {{}, "NAME:\n   sms - 短信服务\n", MainLine("error", R"("Required flag \\"conf\\" not set")")},
      {{"-v"}, "sms version v3.0.4\n", ""},
      {{"--version"}, "sms version v3.0.4\n", ""},
      {{"-h"}, "NAME:\n", ""},
      {{"-x"},
       "Incorrect Usage. flag provided but not defined: -x\n\nNAME:",
       MainLine("error", R"("flag provided but not defined: -x")")},
      {{"--conf"},
       "Incorrect Usage. flag needs an argument: -conf\n\nNAME:",
       MainLine("error", R"("flag needs an argument: -conf")")},
  };
  for (const auto& c : cases) {
    Service s(c.args, dir_);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.Wait(), 0) << shown;
    EXPECT_THAT(s.out, StartsWith(c.out_prefix)) << shown;
    if (c.out_prefix == "sms version v3.0.4\n") {
      EXPECT_EQ(s.out, c.out_prefix);
    }
    if (c.err_regex.empty()) {
      EXPECT_EQ(s.err, "") << shown;
    } else {
      auto lines = Lines(s.err);
      ASSERT_EQ(lines.size(), 1u) << shown << s.err;
      EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.err_regex))) << lines[0];
    }
  }
}

TEST_F(LifecycleTest, ConfigurationFailuresEndWithStatusOne) {
  std::ofstream(dir_ / "sms.yaml")
      << "runMode: x\n";  // in the working directory, yet a bare name searches nowhere
  Write("other.json", "{}\n");
  Write("broken.yaml", "log: [\n");
  Write("typed.yaml", "log: {level: loud}\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-c", "sms.yaml"}, R"(Fatal error config file: Config File "sms" Not Found in "\[\]")"},
      {{"--conf", "config/missing.yaml"},
       R"(Fatal error config file: Config File "missing" Not Found in "\[)" + (dir_ / "config").string() +
           R"(\]")"},
      {{"--conf=config/other.xyz"}, R"(Fatal error config file: Unsupported Config Type "xyz")"},
      {{"-c", "config/broken.yaml"}, R"(Fatal error config file: While parsing config: yaml: .*)"},
      {{"-c", "config/typed.yaml"}, R"(unable to decode into struct: .*'Log\.Level'.*)"},
  };
  for (const auto& c : cases) {
    Service s(c.args, dir_);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.Wait(), 1) << shown;
    EXPECT_EQ(s.out, "") << shown;
    EXPECT_TRUE(std::regex_match(s.err, std::regex(std::string(kTimeStamp) + c.message + "\n"))) << s.err;
  }
}

TEST_F(LifecycleTest, StopsInOrderOnEachStopSignal) {
  Write("sms.yaml", "runMode: debug\nlog: {level: 4}\n");
  struct Case {
    int sig;
    std::string name;
  } cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGQUIT, "quit"}};
  for (const auto& c : cases) {
    Service s({"-c", "config/sms.yaml"}, dir_);
    ASSERT_TRUE(s.WaitForErr("服务启动")) << s.err;
    s.Signal(SIGHUP);
    ASSERT_TRUE(s.WaitForErr("接收到信号[hangup]")) << s.err;
    auto signalled = steady_clock::now();
    s.Signal(c.sig);
    ASSERT_TRUE(s.WaitForErr("服务退出")) << s.err;
    EXPECT_EQ(s.Wait(), 0) << c.name;
    EXPECT_GE(steady_clock::now() - signalled, milliseconds(1000)) << "the exit waits one second";
    auto lines = Lines(s.err);
    ASSERT_EQ(lines.size(), 4u) << s.err;
    std::string start = R"("服务启动，运行模式：debug，版本号：v3\.0\.4，进程号：\d+")";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(MainLine("info", start)))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(MainLine("info", R"("接收到信号\[hangup\]")"))))
        << lines[1];
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex(MainLine("info", "\"接收到信号\\[" + c.name + "\\]\""))))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(MainLine("info", R"("服务退出")")))) << lines[3];
  }
}

TEST_F(LifecycleTest, StartLineKeepsTheInitialFormWhateverLogSays) {
  Write("sms.json", R"({"RunMode":"release","Log":{"Level":4,"Format":"json","Output":"stdout"}})");
  Service s({"--conf", "config/sms.json"}, dir_);
  ASSERT_TRUE(s.WaitForErr("服务启动")) << s.err;
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
  auto err = Lines(s.err);
  ASSERT_EQ(err.size(), 1u) << s.err;
  EXPECT_THAT(err[0], HasSubstr("level=info msg=\"服务启动，运行模式：release，版本号：v3.0.4，进程号："));
  auto out = Lines(s.out);
  ASSERT_EQ(out.size(), 2u) << s.out;
  std::regex json(
      R"re(\{"level":"info","msg":"(.*)","tag":"__main__","time":"[^"]+","version":"v3\.0\.4"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out[0], m, json)) << out[0];
  EXPECT_EQ(m[1], "接收到信号[terminated]");
  ASSERT_TRUE(std::regex_match(out[1], m, json)) << out[1];
  EXPECT_EQ(m[1], "服务退出");
}

TEST_F(LifecycleTest, LevelZeroHidesSignalAndExitLines) {
  struct Case {
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"runMode: quiet\n", {}},                                     // no level: 0
      {"runMode: quiet\nlog: {level: 4}\n", {{"LOG.LEVEL", "0"}}},  // overridden from the environment
  };
  for (const auto& c : cases) {
    Write("sms.yaml", c.yaml);
    Service s({"-c", "config/sms.yaml"}, dir_, c.env);
    ASSERT_TRUE(s.WaitForErr("服务启动")) << s.err;
    s.Signal(SIGINT);
    EXPECT_EQ(s.Wait(), 0);
    auto lines = Lines(s.err);
    ASSERT_EQ(lines.size(), 1u) << s.err;
    EXPECT_THAT(lines[0], HasSubstr("运行模式：quiet"));
  }
}

TEST_F(LifecycleTest, EnvironmentOverridesShowInTheStartLine) {
  Write("sms.yaml", "runMode: file\nlog: {level: 4}\n");
  Service s({"-c", "config/sms.yaml"}, dir_, {{"RUNMODE", "from-env"}});
  ASSERT_TRUE(s.WaitForErr("服务启动")) << s.err;
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_THAT(s.err, HasSubstr("运行模式：from-env，"));
}

TEST_F(LifecycleTest, PrintsTheConfigurationBeforeTheStartLineWithSecretsMasked) {
  Write("sms.yaml",
        "printConfig: true\nlog: {level: 4}\nredis: {addrs: '127.0.0.1:6379', password: redis-pass}\n"
        "mongo: {addr: 'mongodb://root:mongo-pass@127.0.0.1:27017'}\njwtAuth: {signingKey: jwt-key}\n");
  Service s({"-c", "config/sms.yaml"}, dir_, {}, /*merge=*/true);
  ASSERT_TRUE(s.WaitForErr("服务启动")) << s.out;
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_THAT(s.out, StartsWith("{\n \"RunMode\": \"\",\n \"PrintConfig\": true,\n"));
  EXPECT_LT(s.out.find("\"Zeebe\""), s.out.find("服务启动"));
  EXPECT_THAT(s.out, HasSubstr("\"Addrs\": [\n   \"127.0.0.1:6379\"\n  ],\n  \"Password\": \"******\""));
  EXPECT_THAT(s.out, HasSubstr("\"Addr\": \"mongodb://******@127.0.0.1:27017\""));
  for (const char* secret : {"redis-pass", "mongo-pass", "jwt-key"})
    EXPECT_THAT(s.out, Not(HasSubstr(secret)));

  Write("quiet.yaml", "printConfig: false\nlog: {level: 4}\n");
  Service quiet({"-c", "config/quiet.yaml"}, dir_);
  ASSERT_TRUE(quiet.WaitForErr("服务启动")) << quiet.err;
  quiet.Signal(SIGTERM);
  EXPECT_EQ(quiet.Wait(), 0);
  EXPECT_EQ(quiet.out, "");
}

TEST_F(LifecycleTest, LoggerSetUpFailureIsLoggedAndEndsWithStatusZero) {
  Write("sms.yaml",
        "log: {level: 4, output: file, outputFile: logs/sms.log, maxAge: 10, rotationCount: 5}\n");
  Service s({"-c", "config/sms.yaml"}, dir_);
  EXPECT_EQ(s.Wait(), 0);
  auto lines = Lines(s.err);
  ASSERT_EQ(lines.size(), 2u) << s.err;
  EXPECT_THAT(lines[0], HasSubstr("服务启动"));
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(MainLine("error", R"("options MaxAge and RotationCount cannot be both set")"))))
      << lines[1];
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
}

TEST_F(LifecycleTest, UnusableSettingsAreLoggedAndEndWithStatusZero) {
  Write("sms.yaml", "log: {level: 4}\n");
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"SMS_SCRIPT_TIMEOUT", "soon"}, R"(SMS_SCRIPT_TIMEOUT \"soon\" is not a time bound)"},
      {{"SMS_SCRIPT_EVALUATOR", "/nonexistent/sms-js-evaluator"},
       "the script evaluator /nonexistent/sms-js-evaluator cannot be run: No such file or directory"},
      {{"SMS_HTTP_ADDR", "9464"}, R"(SMS_HTTP_ADDR \"9464\" is not a listen address such as 127.0.0.1:9464)"},
      {{"SMS_ALIYUN_ENDPOINT", "dysmsapi.example.com"},
       "SMS_ALIYUN_ENDPOINT must be an http:// or https:// URL"},
      // Every declared variable is checked at start, also those of parts
      // opened later (this program opens none).
      {{"SMS_RETRY_BACKOFF", "5"},
       R"(SMS_RETRY_BACKOFF \"5\" is not a time from 0 to 300s (such as 5s; 0s: none))"},
      {{"ZEEBE_KEEP_ALIVE", "soon"},
       R"(keep alive must be expressed as positive number of milliseconds: \"soon\" is not a whole number)"},
  };
  for (const auto& [variable, text] : cases) {
    Service s({"-c", "config/sms.yaml"}, dir_, {variable});
    EXPECT_EQ(s.Wait(), 0) << variable.first;
    auto lines = Lines(s.err);
    ASSERT_EQ(lines.size(), 2u) << s.err;
    EXPECT_THAT(lines[0], HasSubstr("服务启动"));
    EXPECT_THAT(lines[1], HasSubstr(text)) << lines[1];
  }
}

TEST_F(LifecycleTest, FileOutputWritesTheLaterLinesToTheLinkedFile) {
  Write("sms.yaml", "log: {level: 4, output: file, outputFile: logs/sms.log, rotationTime: 60}\n");
  Service s({"-c", "config/sms.yaml"}, dir_);
  ASSERT_TRUE(s.WaitForErr("服务启动")) << s.err;
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_EQ(Lines(s.err).size(), 1u) << s.err;
  std::ifstream in(dir_ / "logs" / "sms.log");
  std::stringstream text;
  text << in.rdbuf();
  auto lines = Lines(text.str());
  ASSERT_EQ(lines.size(), 2u) << text.str();
  EXPECT_THAT(lines[0], HasSubstr("msg=\"接收到信号[terminated]\""));
  EXPECT_THAT(lines[1], HasSubstr("msg=\"服务退出\""));
  EXPECT_TRUE(fs::is_symlink(dir_ / "logs" / "sms.log"));
}

}  // namespace
