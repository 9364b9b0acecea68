#pragma once
// The two object stores the blob tests run the same contract against, each
// with a way to read and write objects behind the client's back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "store/s3_server.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::store::blobtest {

enum class Kind { File, S3 };

inline std::string kind_name(Kind k) { return k == Kind::File ? "File" : "S3"; }

// One shared S3 server per test process; each backing uses its own bucket.
inline S3Server& shared_server() {
  static std::unique_ptr<S3Server> server = std::make_unique<S3Server>();
  return *server;
}

inline std::string fresh_bucket() {
  std::string t = random_token(16);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "t" + t;
}

class Backing {
 public:
  virtual ~Backing() = default;
  // A store whose bucket (directory) exists.
  virtual BlobStore store() const = 0;
  // A store whose bucket (directory) was never created.
  virtual BlobStore store_without_bucket() const = 0;
  // The object under key, read without the client under test; nullopt when absent.
  virtual std::optional<std::string> read_behind(const std::string& key) const = 0;
  // Replaces the object under key without the client under test.
  virtual void write_behind(const std::string& key, const std::string& bytes) const = 0;
  // Files or objects the store holds (temporary files included).
  virtual size_t object_count() const = 0;
};

inline size_t count_files(const std::string& dir, const std::string& suffix) {
  size_t n = 0;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().string().ends_with(suffix)) ++n;
  return n;
}

class FileBacking final : public Backing {
 public:
  FileBacking() : root_(dir_ / "blobs") { store().ensure_bucket(); }
  BlobStore store() const override { return BlobStore::connect(config("file://" + root_)); }
  BlobStore store_without_bucket() const override { return BlobStore::connect(config("file://" + (dir_ / "never"))); }
  std::optional<std::string> read_behind(const std::string& key) const override {
    std::string p = root_ + "/" + key;
    if (!fs::exists(p)) return std::nullopt;
    return read_file(p);
  }
  void write_behind(const std::string& key, const std::string& bytes) const override {
    std::string p = root_ + "/" + key;
    fs::create_directories(fs::path(p).parent_path());
    write_file(p, bytes);
  }
  size_t object_count() const override { return count_files(root_, ""); }
  const std::string& root() const { return root_; }

 private:
  static BlobConfig config(std::string endpoint) {
    BlobConfig c;
    c.endpoint = std::move(endpoint);
    c.region = "us-east-1";
    c.bucket = "ignored-by-the-file-store";
    return c;
  }
  ScratchDir dir_;
  std::string root_;
};

class S3Backing final : public Backing {
 public:
  S3Backing()
      : server_(shared_server()),
        bucket_(fresh_bucket()),
        curl_(server_.endpoint(), bucket_, server_.region(), server_.access_key(), server_.secret_key()) {
    store().ensure_bucket();
  }
  BlobStore store() const override { return BlobStore::connect(config(bucket_)); }
  BlobStore store_without_bucket() const override { return BlobStore::connect(config(fresh_bucket())); }
  std::optional<std::string> read_behind(const std::string& key) const override {
    auto a = curl_.get(key);
    if (a.http == 404) return std::nullopt;
    if (a.http != 200) throw std::runtime_error("independent GET answered " + std::to_string(a.http));
    return a.body;
  }
  void write_behind(const std::string& key, const std::string& bytes) const override {
    int http = curl_.put(key, bytes);
    if (http != 200) throw std::runtime_error("independent PUT answered " + std::to_string(http));
  }
  size_t object_count() const override { return count_files(server_.data_dir() + "/" + bucket_, "._S3rver_object"); }

  BlobConfig config(const std::string& bucket) const { return server_.config(bucket); }
  S3Server& server() const { return server_; }
  const std::string& bucket() const { return bucket_; }
  const CurlS3& curl() const { return curl_; }

 private:
  S3Server& server_;
  std::string bucket_;
  CurlS3 curl_;
};

inline std::unique_ptr<Backing> make_backing(Kind k) {
  if (k == Kind::File) return std::make_unique<FileBacking>();
  return std::make_unique<S3Backing>();
}

// The StoreError that f throws; a test failure when it throws none.
template <class F>
StoreError thrown(F&& f) {
  try {
    f();
  } catch (const StoreError& e) {
    return e;
  }
  ADD_FAILURE() << "no StoreError was thrown";
  return StoreError::invalid("no error");
}

#define EXPECT_BLOB_ERROR(expr, expected_text)                                 \
  do {                                                                         \
    ::tolvin::store::StoreError e_ = ::tolvin::store::blobtest::thrown([&] { (void)(expr); }); \
    EXPECT_EQ(e_.kind(), ::tolvin::store::StoreError::Kind::Blob) << e_.what(); \
    EXPECT_EQ(e_.text(), (expected_text));                                     \
    EXPECT_EQ(std::string(e_.what()), "blob: " + std::string(expected_text));  \
  } while (0)

// Deterministic bytes of every value, n long.
inline std::string noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

}  // namespace tolvin::store::blobtest
