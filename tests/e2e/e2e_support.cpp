/*
 * Helpers for the whole-system tests. They find processes by reading /proc, build zips through an
 * embedded Python script driven by a JSON recipe, and write installer scripts, server answers and
 * registry hives as plain text. CInstalledSystem lays out the folder tree, and CSandbox writes a
 * shell script that starts the commands under unshare when PID namespaces work. The sandbox's
 * destructor kills that shell and then sweeps every process whose program lies below the system's
 * root. The prompt's geometry comes from laying out its UiLib skin here the way the client does.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <json/json.h>

#include "UIlib.h"
#include "qelplat/codepage.h"

namespace e2e {

namespace {

// Linux appends this to the /proc/<pid>/exe link target once the running file has been unlinked or
// replaced.
const char kDeleted[] = " (deleted)";

// create_system 3 marks the entry as made on Unix, so the high 16 bits of external_attr carry the
// regular-file type (0o100000) plus the mode. latin-1 turns the JSON text back into the raw bytes.
// With a fixed date, the zip's bytes do not depend on when it is made.
const char kZipWriter[] = R"(import hashlib, json, sys, zipfile
recipe = json.load(open(sys.argv[1], encoding="utf-8"))
with zipfile.ZipFile(recipe["zip"], "w") as z:
    for e in recipe["entries"]:
        info = zipfile.ZipInfo(e["name"], (2026, 1, 2, 3, 4, 6))
        info.create_system = 3
        info.external_attr = (0o100000 | e["mode"]) << 16
        data = e["data"].encode("latin-1")
        if e["source"]:
            data = open(e["source"], "rb").read() + data
        info.compress_type = zipfile.ZIP_STORED if e["source"] else zipfile.ZIP_DEFLATED
        z.writestr(info, data)
print(hashlib.md5(open(recipe["zip"], "rb").read()).hexdigest().upper())
)";

// The program of a process, without the suffix the kernel adds once the file is gone; "" for a process that
// has ended (a zombie has no program) or cannot be read.
std::string ProgramOf(const std::string& pid) {
  char target[4096];
  // readlink adds no terminator, so the string is built from n bytes. It returns -1 for zombies
  // and for links that cannot be read.
  ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return std::string();
  std::string path(target, static_cast<size_t>(n));
  // That is 10 characters, so "/r/bin/Tavrin.exe (deleted)" becomes "/r/bin/Tavrin.exe". A path no
  // longer than the suffix is kept as it is.
  size_t suffix = sizeof kDeleted - 1;
  if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeleted) == 0)
    path.resize(path.size() - suffix);
  return path;
}

template <typename Match>
std::vector<pid_t> ProcessesWhere(Match match) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    std::string name = entry->d_name;
    // Only all-digit entries are processes; /proc also holds names such as "self" and "sys".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string program = ProgramOf(name);
    if (!program.empty() && match(program)) found.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  closedir(proc);
  return found;
}

// Text bytes as Latin-1 code points, so Python writes exactly these bytes back.
std::string AsLatin1Json(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Each byte from 0x80 upward becomes the two-byte UTF-8 form of U+0080..U+00FF. For example,
    // 0xE9 becomes 0xC3 0xA9, which Python reads as U+00E9 and encodes back to 0xE9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  // Each quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<pid_t> ProcessesOf(const std::string& program) {
  return ProcessesWhere([&](const std::string& path) { return path == program; });
}

std::vector<pid_t> ProcessesBelow(const std::string& folder) {
  // Matching on folder + "/" keeps "/r/binary/x" out of the results for folder "/r/bin". A path
  // shorter than the prefix compares unequal.
  return ProcessesWhere([&](const std::string& path) { return path.compare(0, folder.size() + 1, folder + "/") == 0; });
}

bool RunsCurrentFile(pid_t pid, const std::string& program) {
  struct stat running, current;
  if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) != 0) return false;
  if (stat(program.c_str(), &current) != 0) return false;
  // stat on the /proc link reaches the file the process runs. A file put at the same path later
  // has a different inode, and the check then fails.
  return running.st_dev == current.st_dev && running.st_ino == current.st_ino;
}

std::string MakeZip(const std::string& path, const std::vector<TZipEntry>& entries) {
  Json::Value recipe;
  recipe["zip"] = path;
  recipe["entries"] = Json::Value(Json::arrayValue);
  for (const TZipEntry& entry : entries) {
    Json::Value item;
    item["name"] = entry.name;
    item["data"] = AsLatin1Json(entry.data);
    item["mode"] = entry.mode;
    item["source"] = entry.source;
    recipe["entries"].append(item);
  }
  std::string recipeFile = path + ".recipe.json";
  std::string scriptFile = path + ".make.py";
  // The recipe and the script go through files, so no data is quoted on the command line.
  qeltest::WriteFile(recipeFile, Json::writeString(Json::StreamWriterBuilder(), recipe));
  qeltest::WriteFile(scriptFile, kZipWriter);
  std::string out;
  int status = qeltest::RunCommand("python3 " + ShellQuote(scriptFile) + " " + ShellQuote(recipeFile), &out);
  // Both helper files are removed whether or not Python succeeded.
  unlink(recipeFile.c_str());
  unlink(scriptFile.c_str());
  // Python prints the upper-case hex digest first. A failed run or short output gives "".
  if (status != 0 || out.size() < 32) return std::string();
  return out.substr(0, 32);
}

std::string Md5Of(const std::string& path) {
  std::string out;
  // md5sum prints lower-case hex followed by the file name; the digest is upper-cased to match
  // MakeZip.
  if (qeltest::RunCommand("md5sum " + ShellQuote(path), &out) != 0 || out.size() < 32) return std::string();
  std::string md5 = out.substr(0, 32);
  for (char& c : md5) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return md5;
}

std::string Installer(const std::string& record, const std::string& before) {
  // The unquoted $$ expands to the installer shell's own PID, so two installers never share a part
  // file. mv then swaps in the whole record, which begins with the old record's lines, so each run
  // adds to it.
  std::string part = ShellQuote(record + ".part") + "$$";
  return "#!/bin/sh\n" + before + "\n{ cat " + ShellQuote(record) +
         " 2>/dev/null; pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > " + part + " && mv -f " + part + " " +
         ShellQuote(record) + "\n";
}

std::string CheckAnswer(const std::string& code, const std::string& version, const std::string& setupUrl,
                        const std::string& md5) {
  Json::Value answer;
  answer["result"] = "success";
  answer["product_code"] = code;
  answer["product_name"] = "E2E " + code;
  answer["product_version"] = version;
  answer["update_time"] = "2026-12-01";
  answer["update_description"] = "first line#second line";
  answer["update_type"] = 0;
  answer["setup_url"] = setupUrl;
  answer["setup_md5"] = md5;
  // The update URL and MD5 are left empty, so the answer names only the full setup package.
  answer["update_url"] = "";
  answer["update_md5"] = "";
  return Json::writeString(Json::StreamWriterBuilder(), answer);
}

CInstalledSystem::CInstalledSystem() {
  // cp -a keeps the programs' modes, so the copies stay executable.
  qeltest::RunCommand("cp -a " + ShellQuote(QEL_BIN_DIR) + " " + ShellQuote(Bin()));
  qeltest::WriteFileLogConfig(Bin());
  // The folders are private to the user. mkdir on an existing folder fails and leaves it as it is.
  for (const std::string& sub : {RegistryFolder(), Temp(), Cache(), State(), dir.file("products"), dir.file("records")})
    mkdir(sub.c_str(), 0700);
}

std::string CInstalledSystem::MakeProduct(const std::string& name) const {
  // Products are closed by file name: without a namespace of its own, a test must not close another's.
  std::string stem = name.substr(0, name.rfind(".exe"));
  // Without ".exe" the whole name is the stem. For example, "Demo.exe" in a test with PID 4242
  // becomes "products/Demo 4242.exe".
  std::string path = dir.file("products/" + stem + " " + std::to_string(getpid()) + ".exe");
  qeltest::WriteFile(path, qeltest::ReadFile("/bin/sleep"));
  chmod(path.c_str(), 0755);
  return path;
}

void CInstalledSystem::WriteRegistry(const std::string& checkUrl, const std::vector<TProduct>& products) const {
  // Each client checks once when it starts (the shortest interval is a minute), with a second between check
  // attempts, and downloads in one attempt with no pause after it.
  std::string hive = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Tavrin]\r\n";
  // Lines end in CRLF, the way a .reg export writes them.
  hive += "\"server\"=\"" + checkUrl + "\"\r\n\"check_timespan\"=\"1\"\r\n\r\n";
  for (const TProduct& p : products) {
    hive += "[HKEY_CURRENT_USER\\SOFTWARE\\Tavrin\\ProductList\\" + p.code + "]\r\n";
    hive += "\"code\"=\"" + p.code + "\"\r\n\"name\"=\"E2E " + p.code + "\"\r\n";
    hive += "\"current_version\"=\"" + p.version + "\"\r\n\"execute_file\"=\"" + p.executeFile + "\"\r\n";
    hive += "\"notify_type\"=\"" + std::to_string(p.notifyType) + "\"\r\n\"check_timespan\"=\"1\"\r\n";
    hive += "\"check_retry_count\"=\"2\"\r\n\"check_retry_timespan\"=\"1\"\r\n";
    hive += "\"download_retry_count\"=\"1\"\r\n";
    hive += "\"download_retry_timespan\"=\"0\"\r\n\"download_failed_max_count\"=\"5\"\r\n\r\n";
  }
  qeltest::WriteFile(RegistryFolder() + "/HKEY_CURRENT_USER.reg", hive);
}

std::string CInstalledSystem::Log() const { return qeltest::ReadFile(dir.file("bin/out.log")); }

size_t CInstalledSystem::LogCount(const std::string& text) const {
  std::string log = Log();
  size_t count = 0;
  // The search resumes past each match, so matches do not overlap: "aa" counts once in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

bool CInstalledSystem::WaitForLog(const std::string& text, size_t count, std::chrono::milliseconds bound) const {
  return WaitFor([&] { return LogCount(text) >= count; }, bound);
}

std::set<std::string> CInstalledSystem::Files() const {
  std::set<std::string> files;
  std::error_code ec;
  // The error_code form ends the walk at the first error instead of throwing; a folder that
  // disappears mid-walk cuts the list short.
  for (std::filesystem::recursive_directory_iterator it(dir.path(), ec), end; !ec && it != end; it.increment(ec))
    files.insert(std::filesystem::relative(it->path(), dir.path(), ec).string());
  return files;
}

std::set<std::string> CInstalledSystem::MadeOutsideWorkFolder(const std::set<std::string>& before,
                                                              const std::string& code) const {
  const std::string work = "temp/" + code;
  auto below = [](const std::string& file, const std::string& folder) {
    return file == folder || file.compare(0, folder.size() + 1, folder + "/") == 0;
  };
  std::set<std::string> made;
  for (const std::string& file : Files()) {
    // The run's own log, program output and sandbox script never count as made by the product.
    if (before.count(file) || file == "bin/out.log" || file == "programs.out" || file == "sandbox.sh") continue;
    if (below(file, "cache") || below(file, "state") || below(file, "records") || below(file, work)) continue;
    made.insert(file);
  }
  return made;
}

bool CSandbox::Available() {
  // The probe runs once per test process; a zero exit status means unshare could make the
  // namespace.
  static const bool available = qeltest::RunCommand("unshare -p -f --mount-proc true") == 0;
  return available;
}

namespace {

// Mounts privateTmp on /tmp in the sandbox's mount namespace, with the system's folder at its own path in it
// when that lies below /tmp.
std::string PrivateTmpMounts(const std::string& root, const std::string& privateTmp) {
  // Private propagation keeps the mounts below from reaching the host's mount namespace.
  std::string script = "mount --make-rprivate / || exit 1\n";
  const std::string tmp = "/tmp/";
  // The system's root is bound into privateTmp at its own name before privateTmp covers /tmp; the
  // recursive bind carries it along. For example, root /tmp/e2e-x is bound to <privateTmp>/e2e-x
  // and so stays at /tmp/e2e-x.
  if (root.compare(0, tmp.size(), tmp) == 0) {
    const std::string inside = privateTmp + "/" + root.substr(tmp.size());
    script += "mkdir -p " + ShellQuote(inside) + " && mount --bind " + ShellQuote(root) + " " + ShellQuote(inside) +
              " || exit 1\n";
  }
  return script + "mount --rbind " + ShellQuote(privateTmp) + " /tmp || exit 1\n";
}

}  // namespace

CSandbox::CSandbox(const CInstalledSystem& system, const std::vector<std::string>& commands,
                   const std::string& display, const std::string& privateTmp)
    : root_(system.dir.path()) {
  std::string script = "#!/bin/sh\n";
  // Only ever inside a mount namespace of the sandbox's own: never over the machine's /tmp.
  if (!privateTmp.empty()) script += Available() ? PrivateTmpMounts(root_, privateTmp) : "exit 1\n";
  script += "export QEL_REGISTRY_DIR=" + ShellQuote(system.RegistryFolder()) + " TMPDIR=" + ShellQuote(system.Temp()) +
            " XDG_CACHE_HOME=" + ShellQuote(system.Cache()) + " XDG_STATE_HOME=" + ShellQuote(system.State()) + "\n" +
            (display.empty() ? "unset DISPLAY" : "export DISPLAY=" + ShellQuote(display)) + "\ncd " +
            ShellQuote(system.Bin()) + "\n";
  // Each command runs in a background subshell with no input, appending to the shared program
  // output.
  for (const std::string& command : commands)
    script += "( " + command + " ) </dev/null >>" + ShellQuote(system.ProgramOutput()) + " 2>&1 &\n";
  // The namespace lives as long as its first process; it also takes in what its children leave behind.
  script += "while :; do sleep 1; done\n";
  std::string file = system.dir.file("sandbox.sh");
  qeltest::WriteFile(file, script);
  std::vector<std::string> argv = {"/bin/sh", file};
  // With --kill-child, the namespace's first process is killed when unshare itself dies.
  if (Available()) argv.insert(argv.begin(), {"unshare", "-p", "-f", "--mount-proc", "--kill-child"});
  shell_ = qeltest::ChildProcess(argv, system.ProgramOutput());
}

CSandbox::~CSandbox() {
  shell_.Stop(SIGKILL);
  // Without a namespace, what left the process group (the client the watchdog started) is ended here.
  WaitFor([&] {
    std::vector<pid_t> left = ProcessesBelow(root_);
    for (pid_t pid : left) kill(pid, SIGKILL);
    return left.empty();
  }, std::chrono::seconds(10));
}

namespace {

// The prompt's controls laid out from its skin, as the client lays them out.
struct CSkinLayout {
  explicit CSkinLayout(const std::string& binFolder) {
    UiLib::CPaintManagerUI::SetResourcePath(qelplat::Utf8ToWide(binFolder).c_str());
    UiLib::CDialogBuilder builder;
    // The skin path uses a backslash; on failure root stays null and size stays zero.
    root = builder.Create(L"Skin\\MessageBoxDialog.xml", nullptr, nullptr, &manager, nullptr);
    if (!root) return;
    manager.AttachDialog(root);
    size = manager.GetInitSize();
    // Positioning the root at the initial size lays out every control inside it.
    root->SetPos(RECT{0, 0, size.cx, size.cy});
  }
  UiLib::CPaintManagerUI manager;
  UiLib::CControlUI* root = nullptr;
  SIZE size{};
};

}  // namespace

TPoint PromptControlCentre(const std::string& binFolder, const wchar_t* control, int screenW, int screenH) {
  CSkinLayout skin(binFolder);
  UiLib::CControlUI* found = skin.root ? skin.manager.FindControl(control) : nullptr;
  // The result is (-1,-1) when the skin failed to load or has no such control.
  if (!found) return TPoint{-1, -1};
  const RECT& rc = found->GetPos();
  // For example, a 1024x768 screen and a 400x200 prompt put its corner at (624,568); a control at
  // 300..380 by 160..190 is then centred at (964,743).
  return TPoint{screenW - skin.size.cx + (rc.left + rc.right) / 2, screenH - skin.size.cy + (rc.top + rc.bottom) / 2};
}

TPoint PromptSize(const std::string& binFolder) {
  CSkinLayout skin(binFolder);
  // The result is 0x0 when the skin failed to load.
  return TPoint{skin.size.cx, skin.size.cy};
}

}  // namespace e2e
