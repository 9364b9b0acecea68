#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "tolvin/core/settings.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::store {
namespace {

namespace settings = core::settings;

// Beside the embedded cell: $TOLVIN_DATA_DIR/blobs, else under the home folder.
std::string default_blob_dir() {
  if (auto data = settings::text(settings::kDataDir)) return *data + "/blobs";
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  // Without any home the endpoint stays "file://" and the first request fails.
  if (home.empty()) return "";
  return home + "/.local/share/tolvin/blobs";
}

BlobConfig fixed_defaults() {
  BlobConfig c;
  c.region = "us-east-1";
  c.bucket = "tolvin-blobs";
  return c;
}

}  // namespace

BlobConfig BlobConfig::dev() {
  BlobConfig c = fixed_defaults();
  c.endpoint = "file://" + default_blob_dir();
  return c;
}

BlobConfig BlobConfig::from_env() {
  BlobConfig c = fixed_defaults();
  // The data folder only matters for the default store.
  if (auto v = settings::text(settings::kS3Endpoint)) c.endpoint = std::move(*v);
  else c.endpoint = "file://" + default_blob_dir();
  if (auto v = settings::text(settings::kS3Region)) c.region = std::move(*v);
  if (auto v = settings::text(settings::kS3Bucket)) c.bucket = std::move(*v);
  if (auto v = settings::text(settings::kS3AccessKey)) c.access_key = std::move(*v);
  if (auto v = settings::text(settings::kS3SecretKey)) c.secret_key = std::move(*v);
  return c;
}

}  // namespace tolvin::store
