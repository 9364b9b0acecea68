// The local directory store: where objects land, how they are written, and
// what it does with directories that are missing or unusable.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/blob_backings.hpp"

namespace tolvin::store {
namespace {

namespace fs = std::filesystem;
using blobtest::FileBacking;
using blobtest::ScratchDir;

BlobStore file_store(const std::string& dir) {
  BlobConfig c;
  c.endpoint = "file://" + dir;
  return BlobStore::connect(c);
}

std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
  return out;
}

TEST(BlobFile, ObjectsLieUnderTheirObjectKeysAndNothingElseRemains) {
  FileBacking b;
  BlobStore store = b.store();
  BlobId abc = store.put("abc");
  BlobId empty = store.put("");
  std::vector<std::string> files = files_under(b.root());
  // Directory iteration has no defined order, so the list is sorted before it is compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "blobs/ba/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                       "blobs/e3/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  EXPECT_EQ(blobtest::read_file(b.root() + "/" + abc.object_key()), "abc");
  EXPECT_EQ(fs::file_size(b.root() + "/" + empty.object_key()), 0u);
}

// A file as a put that was killed mid-write leaves it, last changed `age`
// seconds ago; its path.
std::string leftover(const FileBacking& b, const BlobId& id, const std::string& tail, int64_t age) {
  const std::string key = id.object_key();
  const std::string dir = b.root() + "/" + key.substr(0, key.rfind('/'));
  fs::create_directories(dir);
  const std::string path = dir + "/." + id.hex() + tail;
  blobtest::write_file(path, std::string(3000, 'p'));
  const auto t = std::chrono::system_clock::now() - std::chrono::seconds(age);
  const timespec when{std::chrono::system_clock::to_time_t(t), 0};
  const timespec times[2] = {when, when};
  // Backdating has to follow the write, which would otherwise set the modification time to now
  // again. Whole seconds are enough, as the ages used here are a minute or more.
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  return path;
}

TEST(BlobFile, TemporaryFilesOfKilledWritesAreRemovedOnceStale) {
  FileBacking b;
  BlobStore store = b.store();
  const BlobId body = BlobId::for_bytes("the body");
  const BlobId other = BlobId::for_bytes("another body");
  const std::string old_own = leftover(b, body, ".4242.0.tmp", 2 * 3600);
  const std::string fresh_own = leftover(b, body, ".4243.7.tmp", 60);
  const std::string old_other = leftover(b, other, ".99.1.tmp", 2 * 3600);
  // Not the form of a temporary file: never touched.
  const std::string unlike = leftover(b, other, ".notes.tmp", 2 * 3600);
  const std::string dir = b.root() + "/blobs/" + other.hex().substr(0, 2);
  blobtest::write_file(dir + "/readme.tmp", "mine");

  // The next write of a body removes its own stale ones only.
  EXPECT_EQ(store.put("the body"), body);
  EXPECT_FALSE(fs::exists(old_own));
  EXPECT_TRUE(fs::exists(fresh_own));
  EXPECT_TRUE(fs::exists(old_other));
  EXPECT_EQ(store.get(body), "the body");

  // The sweep takes every stale one, whatever its body.
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  // The argument is a point in time, not an age. Files aged 7200 seconds are newer than this
  // cutoff 7260 seconds back, and the 60 between them absorb the time spent since leftover read
  // the clock.
  EXPECT_EQ(store.remove_stale_temporaries(now - 2 * 3600 - 60), 0u);
  // Of the three files made two hours old, old_own went with the put and unlike has the wrong
  // form, so old_other alone is counted.
  EXPECT_EQ(store.remove_stale_temporaries(now - kStaleTemporarySecs), 1u);
  EXPECT_FALSE(fs::exists(old_other));
  EXPECT_TRUE(fs::exists(fresh_own));
  EXPECT_TRUE(fs::exists(unlike));
  EXPECT_TRUE(fs::exists(dir + "/readme.tmp"));
  EXPECT_EQ(store.get(body), "the body");
  // A count of one also shows that unlike and readme.tmp are still passed over, though both were
  // last changed before this cutoff.
  EXPECT_EQ(store.remove_stale_temporaries(now + 1), 1u);  // the fresh one too, once old enough
  EXPECT_FALSE(fs::exists(fresh_own));

  // A store directory without objects has none.
  FileBacking empty;
  EXPECT_EQ(empty.store().remove_stale_temporaries(now), 0u);
}

TEST(BlobFile, BodiesAreReadableByTheOwnerOnly) {
  FileBacking b;
  BlobId id = b.store().put("private mail");
  struct stat st{};
  ASSERT_EQ(::stat((b.root() + "/" + id.object_key()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((b.root() + "/blobs").c_str(), &st), 0);
  // The owner's bits are left open here; the check is that group and others get nothing.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(BlobFile, EnsureBucketCreatesMissingParents) {
  ScratchDir d;
  std::string root = d / "a/b/c/blobs";
  BlobStore store = file_store(root);
  store.ensure_bucket();
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(store.get(store.put("deep")), "deep");
}

TEST(BlobFile, EnsureBucketWhereAFileStandsIsUnhandledError) {
  ScratchDir d;
  blobtest::write_file(d / "plain", "not a directory");
  // The second root lies below a regular file, so it cannot be created either, though nothing
  // exists at that exact path.
  for (const auto& root : std::vector<std::string>{d / "plain", d / "plain/below"}) {
    EXPECT_BLOB_ERROR(file_store(root).ensure_bucket(), "unhandled error");
  }
}

TEST(BlobFile, AnObjectPathThatIsADirectoryIsServiceError) {
  FileBacking b;
  BlobId id = BlobId::for_bytes("x");
  // A directory now occupies the exact path where the body "x" belongs, so a put cannot place its
  // file there.
  fs::create_directories(b.root() + "/" + id.object_key());
  EXPECT_BLOB_ERROR(b.store().get(id), "service error");
  EXPECT_BLOB_ERROR(b.store().remove(id), "service error");
  EXPECT_BLOB_ERROR(b.store().put("x"), "IO error");
  // The failed put left no temporary file behind.
  EXPECT_EQ(blobtest::count_files(b.root(), ""), 0u);
}

TEST(BlobFile, AnEmptyDirectoryCannotBeUsed) {
  BlobStore store = file_store("");
  EXPECT_BLOB_ERROR(store.put("x"), "failed to construct request");
  EXPECT_BLOB_ERROR(store.get(BlobId::for_bytes("x")), "failed to construct request");
  EXPECT_BLOB_ERROR(store.remove(BlobId::for_bytes("x")), "failed to construct request");
  EXPECT_BLOB_ERROR(store.ensure_bucket(), "unhandled error");
}

TEST(BlobFile, TrailingSlashesNameTheSameDirectory) {
  FileBacking b;
  BlobId id = b.store().put("same place");
  // A second store reads what the first one wrote, which shows that both spellings reach the same
  // files and not just the same description.
  EXPECT_EQ(file_store(b.root() + "//").get(id), "same place");
  EXPECT_EQ(file_store(b.root() + "/").describe(), "file " + b.root());
}

TEST(BlobFile, TheDefaultSettingsUseTheDirectoryBesideTheCell) {
  ScratchDir d;
  const char* old = std::getenv("TOLVIN_DATA_DIR");
  // The value is copied because the pointer from getenv may no longer be valid after setenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TOLVIN_DATA_DIR", d.path().c_str(), 1);
  BlobStore store = BlobStore::connect(BlobConfig::dev());
  // The variable is put back before the first check, so the store must have settled on its
  // directory during connect, and later tests see the old value.
  if (saved) setenv("TOLVIN_DATA_DIR", saved->c_str(), 1);
  else unsetenv("TOLVIN_DATA_DIR");

  EXPECT_EQ(store.describe(), "file " + d.path() + "/blobs");
  store.ensure_bucket();
  BlobId id = store.put("default place");
  // The root is already the blobs directory inside d, and the object key begins with blobs/ as
  // well, so the file lies under blobs/blobs/.
  EXPECT_EQ(blobtest::read_file(d / ("blobs/" + id.object_key())), "default place");
}

}  // namespace
}  // namespace tolvin::store
