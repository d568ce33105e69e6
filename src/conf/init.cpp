#include "conf/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/text.h"
#include "console/message.h"

namespace pelmar::initialization {

namespace fs = std::filesystem;

namespace {

// Plain scalars that a YAML reader would take for something other than text need quotes.
bool NeedsQuotes(const std::string& text) {
  if (text.empty()) return true;
  static const char* const kReserved[] = {"true", "false", "yes", "no", "on", "off", "null", "~", "y", "n"};
  std::string lower;
  for (unsigned char c : text) lower += static_cast<char>(std::tolower(c));
  for (const char* word : kReserved) {
    if (lower == word) return true;
  }
  if (text.front() == ' ' || text.back() == ' ') return true;
  if (std::strchr("-?:,[]{}#&*!|>'\"%@`", text.front())) return true;
  if (text.find(": ") != std::string::npos || text.find(" #") != std::string::npos || text.back() == ':') return true;
  bool numeric = true;
  for (unsigned char c : text) {
    if (!(std::isdigit(c) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '_')) numeric = false;
  }
  if (numeric) return true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Scalar(const std::string& text) { return NeedsQuotes(text) ? base::Quote(text) : text; }

void Line(std::string& out, int level, const char* key, const std::string& value) {
  out.append(static_cast<std::size_t>(level) * 4, ' ');
  out += key;
  out += ": ";
  out += Scalar(value);
  out += '\n';
}

void EmitRemote(std::string& out, const char* key, const conf::Remote& r) {
  out += "    ";
  out += key;
  out += ":\n";
  Line(out, 2, "platform", r.Platform);
  Line(out, 2, "apiEndpoint", r.APIEndpoint);
  Line(out, 2, "accessToken", r.AccessToken);
  Line(out, 2, "host", r.Host);
  Line(out, 2, "username", r.Username);
  Line(out, 2, "password", r.Password);
  Line(out, 2, "accessKey", r.AccessKey);
  Line(out, 2, "secretKey", r.SecretKey);
  Line(out, 2, "orgID", r.OrgID);
  Line(out, 2, "localSSHKeyPath", r.LocalSSHKeyPath);
  out += "        asMember: ";
  out += base::GoBool(r.AsMember);
  out += '\n';
}

}  // namespace

conf::ConfigConf TemplateConfig() {
  conf::ConfigConf config = conf::NewConfig();
  auto& source = config.Import.Source;
  source.Platform = "gitlab";
  source.APIEndpoint = "https://gitlab.example.com";
  source.AccessToken = "qwtnbrk";
  source.Host = "gitlab.example.com";
  source.Username = "foo";
  source.Password = "jqx";
  source.AccessKey = "dropThis";
  source.SecretKey = "dropThis";
  source.OrgID = "dropThis";
  source.LocalSSHKeyPath = "/home/user/.ssh/id_rsa";
  source.AsMember = true;
  auto& target = config.Import.Target;
  target.Platform = "pelmar";
  target.APIEndpoint = "openapi.region-1.pelmar.example.com";
  target.AccessToken = "";
  target.Host = "git.pelmar.example.com";
  target.Username = "foo";
  target.Password = "jqx";
  target.AccessKey = "hmpqrtw";
  target.SecretKey = "hmpqrtw";
  target.OrgID = "6s4kwz872gy3kvcouolc295o";
  target.LocalSSHKeyPath = "/home/user/.ssh/id_rsa";
  target.AsMember = false;
  config.Import.ProjectListPath = "projects.csv";
  config.Import.UserMapPath = "users.csv";
  config.Import.WorkDir = "/path/to/user/migration";
  return config;
}

Result<std::string> ToYaml(const conf::ConfigConf& config) {
  std::string out = "import:\n";
  EmitRemote(out, "source", config.Import.Source);
  EmitRemote(out, "target", config.Import.Target);
  Line(out, 1, "projectlistpath", config.Import.ProjectListPath);
  Line(out, 1, "usermappath", config.Import.UserMapPath);
  Line(out, 1, "workdir", config.Import.WorkDir);
  return out;
}

Err WritePrivateFile(const fs::path& file, const std::string& content) {
  std::string pattern = (file.parent_path() / (file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return Error(base::Sprintf("create temporary file for %s: %s", file.string(), std::strerror(errno)));
  auto fail = [&](const char* step) {
    int saved = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    return Error(base::Sprintf("%s %s: %s", step, file.string(), std::strerror(saved)));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(pattern.c_str());
    return Error(base::Sprintf("close %s: %s", file.string(), std::strerror(saved)));
  }
  if (::rename(pattern.c_str(), file.c_str()) != 0) {
    int saved = errno;
    ::unlink(pattern.c_str());
    return Error(base::Sprintf("rename to %s: %s", file.string(), std::strerror(saved)));
  }
  return std::nullopt;
}

void Run() {
  auto yaml = ToYaml(TemplateConfig());
  if (!yaml) {
    console::FailedPrintln("初始化 config.yaml 失败，请自行创建");
    return;
  }
  auto home = base::HomeDir();
  if (!home) {
    console::FailedPrintln("初始化 config.yaml 失败，获取根目录失败，请检查目录权限");
    return;
  }
  const fs::path file = *home / "config.yaml";
  if (WritePrivateFile(file, *yaml)) {
    console::FailedPrintln("初始化 config.yaml 失败, 写入配置失败，请自行创建");
    return;
  }
  console::SuccessPrintln("初始化 config.yaml 成功，路径地址为：" + file.string() + "，请按照帮助文档正确填写配置。");
}

}  // namespace pelmar::initialization
