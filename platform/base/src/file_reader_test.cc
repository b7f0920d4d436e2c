/*
 * Exercises RegularFile and ReadRegularFile on real files, FIFOs, sockets, devices and links. The
 * fixture gives each test its own temporary directory, and its helpers create an entry there and
 * return the path. One test runs a table of paths against a small bound; the others cover files
 * that report size 0, bounds at and just below the size, and reading through a descriptor whose
 * path has been removed.
 */
#include "base/file_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and tests apart. Leftovers of an earlier run
    // with the same id are removed before the directory is created.
    dir_ = fs::temp_directory_path() /
           ("file_reader_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A negative descriptor means that the test made no socket.
    if (socket_ >= 0) ::close(socket_);
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned. An existing file of that name is truncated.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would wait.
  std::string Fifo(const std::string& name) {
    const fs::path p = dir_ / name;
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  // Binding creates the file system entry, and the descriptor stays open until TearDown. Call it
  // at most once per test, because socket_ holds a single descriptor.
  std::string Socket(const std::string& name) {
    const fs::path p = dir_ / name;
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array, so the temporary directory's path must be short too: a
    // longer one is cut, and the socket is then bound under another name.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return p;
  }
  // The target need not exist, which the dangling link row relies on.
  std::string Link(const std::string& name, const std::string& target) {
    const fs::path p = dir_ / name;
    fs::create_symlink(target, p);
    return p;
  }

  fs::path dir_;
  int socket_ = -1;
};

// Every kind of path a caller may be handed, read with a bound of 16 bytes. Each read runs on
// its own thread with a deadline, so a read that blocks fails its row instead of hanging.
TEST_F(FileReaderTest, ReadsRegularFilesWithinTheBoundAndRefusesEverythingElse) {
  constexpr std::size_t kLimit = 16;
  struct Row {
    std::string name;
    std::string path;
    bool read;            // true: the text is `text`
    std::string text;     // when read
    std::string message;  // the refusal's text when not read
    int os_error = 0;     // the refusal's errno
  };
  const std::string regular = Write("regular", "hello");
  const std::string at_bound = Write("at_bound", std::string(kLimit, 'x'));
  const std::string over = Write("over", std::string(kLimit + 1, 'x'));
  const std::string fifo = Fifo("fifo");
  const std::string socket = Socket("socket");
  const std::string sparse = (dir_ / "sparse").string();
  // resize_file needs an existing file, so an empty one is made first. Growing it sets the size
  // without writing the data.
  std::ofstream(sparse).close();
  fs::resize_file(sparse, std::uintmax_t{600} << 20);
  // The NUL row gives its suffix an explicit length of 5. Without it the string would end at the
  // NUL and name the readable regular file itself.
  std::vector<Row> rows = {
      {"regular file", regular, true, "hello", "", 0},
      {"empty file", Write("empty", ""), true, "", "", 0},
      {"exactly at the bound", at_bound, true, std::string(kLimit, 'x'), "", 0},
      {"one byte over the bound", over, false, "", "is larger than 16 bytes", 0},
      {"600 MB sparse file", sparse, false, "", "is larger than 16 bytes", 0},
      {"FIFO without a writer", fifo, false, "", "is a FIFO, not a regular file", 0},
      {"/dev/zero", "/dev/zero", false, "", "is a character device, not a regular file", 0},
      {"/dev/null", "/dev/null", false, "", "is a character device, not a regular file", 0},
      {"directory", dir_.string(), false, "", "is a directory, not a regular file", EISDIR},
      {"socket", socket, false, "", "is a socket, not a regular file", 0},
      {"missing file", (dir_ / "missing").string(), false, "", "No such file or directory", ENOENT},
      {"path holding a NUL", regular + std::string("\0junk", 5), false, "",
       "path contains a NUL character", 0},
      {"symbolic link to a regular file", Link("l_regular", regular), true, "hello", "", 0},
      {"symbolic link to an oversized file", Link("l_over", over), false, "",
       "is larger than 16 bytes", 0},
      {"symbolic link to a FIFO", Link("l_fifo", fifo), false, "", "is a FIFO, not a regular file",
       0},
      {"symbolic link to /dev/zero", Link("l_zero", "/dev/zero"), false, "",
       "is a character device, not a regular file", 0},
      {"symbolic link to a directory", Link("l_dir", dir_.string()), false, "",
       "is a directory, not a regular file", EISDIR},
      {"symbolic link to a socket", Link("l_socket", socket), false, "",
       "is a socket, not a regular file", 0},
      {"dangling symbolic link", Link("l_missing", (dir_ / "missing").string()), false, "",
       "No such file or directory", ENOENT},
  };
  if (::geteuid() != 0) {  // permissions do not stop root
    const std::string locked = Write("locked", "secret");
    ::chmod(locked.c_str(), 0);
    rows.push_back({"unreadable file", locked, false, "", "Permission denied", EACCES});
    rows.push_back({"symbolic link to an unreadable file", Link("l_locked", locked), false, "",
                    "Permission denied", EACCES});
  }
  for (const Row& row : rows) {
    // The async policy is required: a deferred task would make wait_for report deferred, not
    // ready.
    auto reading =
        std::async(std::launch::async, [&] { return base::ReadRegularFile(row.path, kLimit); });
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << row.name << ": the read blocked";
    auto result = reading.get();
    if (row.read) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error().message;
      EXPECT_EQ(*result, row.text) << row.name;
    } else {
      ASSERT_FALSE(result.has_value()) << row.name << " was read";
      EXPECT_EQ(result.error().message, row.message) << row.name;
      EXPECT_EQ(result.error().os_error, row.os_error) << row.name;
      // The flag must be set for size refusals and clear for the rest, so it is derived from the
      // message and needs no column.
      EXPECT_EQ(result.error().too_large, row.message.starts_with("is larger")) << row.name;
    }
  }
}

// A kernel file reports size 0 yet holds text: it is read whole within the bound, and refused
// as it is read when it holds more.
TEST_F(FileReaderTest, ReadsPastAReportedSizeOfZeroUpToTheBound) {
  // With a reported size of 0, ReadAll starts with a one-byte buffer and grows it to 4096 once
  // that is full.
  auto whole = base::ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_TRUE(whole->starts_with("Name:")) << *whole;
  // Size 0 passes the check made before reading. The buffer then grows from 1 to 9 bytes, and
  // filling the ninth shows that the bound of 8 is exceeded.
  auto over = base::ReadRegularFile("/proc/self/status", 8);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "is larger than 8 bytes");
}

// Sizes around every growth step of the read buffer, with bounds just above and below.
TEST_F(FileReaderTest, ReadsEverySizeUpToTheBoundExactly) {
  for (std::size_t size : {1u, 4095u, 4096u, 4097u, 8191u, 65536u, 100000u}) {
    std::string bytes(size, '\0');
    // Because 131 is odd, 256 consecutive bytes are all different, so a piece placed at a wrong
    // offset shows up unless the shift is a multiple of 256.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const std::string path = Write("sized", bytes);
    // The buffer starts at size + 1 bytes; the spare one lets a further read report the end of the
    // file.
    auto exact = base::ReadRegularFile(path, size);
    ASSERT_TRUE(exact.has_value()) << size;
    EXPECT_EQ(*exact, bytes) << size;
    // For size 1 this is a bound of 0, which still refuses a one-byte file.
    auto under = base::ReadRegularFile(path, size - 1);
    EXPECT_FALSE(under.has_value()) << size;
  }
}

// Calls Open and ReadAll separately, so that the path can be removed between them.
TEST_F(FileReaderTest, OpenKeepsADescriptorOfTheCheckedFile) {
  const std::string path = Write("kept", "0123456789");
  auto file = base::RegularFile::Open(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 10u);
  fs::remove(path);  // the descriptor still reads the file that was checked
  auto text = file->ReadAll(10);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "0123456789");
}

}  // namespace
