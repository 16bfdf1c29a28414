#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

namespace {

thread_local AtomicWriteHook tHook;

void Step(AtomicWriteStep step) {
  if (tHook) tHook(step);
}

[[noreturn]] void Fail(int err, const std::string& what, const std::string& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Hidden and with a random tail, so that folder sweeps by name pattern never pick it up.
std::string TempNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  std::string folder = FolderOf(path);
  std::string prefix = folder == "/" ? "/" : folder + "/";
  return prefix + "." + BaseOf(path) + "." + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(rng() % 1000000) + ".tmp";
}

class TempFile {
 public:
  explicit TempFile(const std::string& target) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      name_ = TempNameFor(target);
      fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) Fail(errno, "Erro ao criar o arquivo", target);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  // After the rename the name belongs to the target.
  void Release() { name_.clear(); }

 private:
  std::string name_;
  int fd_ = -1;
};

void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno, "Erro ao gravar o arquivo", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteFile(const std::string& path, std::string_view contents, bool flushToDisk, bool replace) {
  Step(AtomicWriteStep::Create);
  TempFile temp(path);

  // Keep the permissions of the file being replaced.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(temp.fd(), st.st_mode & 07777);

  Step(AtomicWriteStep::Write);
  WriteAll(temp.fd(), contents, path);

  if (flushToDisk) {
    Step(AtomicWriteStep::Sync);
    // A file system without fsync support cannot do better; any other failure means the data
    // may not be on disk, and the old file must not be replaced by it.
    if (::fsync(temp.fd()) != 0 && errno != EINVAL && errno != ENOTSUP)
      Fail(errno, "Erro ao gravar o arquivo", path);
  }
  if (temp.Close() != 0) Fail(errno, "Erro ao gravar o arquivo", path);

  Step(AtomicWriteStep::Rename);
  if (replace) {
    if (::rename(temp.name().c_str(), path.c_str()) != 0) Fail(errno, "Erro ao gravar o arquivo", path);
    temp.Release();
  } else {
    // A link fails rather than replace what is there; the temporary name then goes with `temp`.
    if (::link(temp.name().c_str(), path.c_str()) != 0) Fail(errno, "Erro ao criar o arquivo", path);
    ::unlink(temp.name().c_str());
    temp.Release();
  }

  if (flushToDisk) {
    Step(AtomicWriteStep::SyncFolder);
    // The new file is in place; a failure to make the rename durable is not worth failing for.
    int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
}

}  // namespace

void SetAtomicWriteHookForTesting(AtomicWriteHook hook) { tHook = std::move(hook); }

void WriteFileAtomically(const std::string& path, std::string_view contents, bool flushToDisk) {
  WriteFile(path, contents, flushToDisk, true);
}

void CreateFileAtomically(const std::string& path, std::string_view contents, bool flushToDisk) {
  WriteFile(path, contents, flushToDisk, false);
}
