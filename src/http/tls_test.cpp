/*
 * Checks where the TLS trust anchors come from: the built-in PEM must equal the system's
 * ca-certificates bundle, and the shared store must hold one object per certificate block and be
 * the same pointer on a second call. A test CA file without certificates, or a missing one, must
 * fail. Scratch files go in one temporary folder.
 */
#include "http/tls.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kiv_version.h"
#include "platform/paths.h"
#include "testing/temp_dir.h"

namespace {

std::filesystem::path scratch_file(const std::string& name, const std::string& content) {
  // Static, so every call shares one folder, made on first use.
  static const kivtest::TempDir folder("kiv-http");
  auto path = folder / path_from_utf8(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace

TEST(TlsRoots, BuiltInRootsAreDebiansBundle) {
  auto roots = public_root_store(std::nullopt);
  ASSERT_TRUE(roots.has_value());
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::string bundle((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(*roots, bundle);
  EXPECT_EQ(builtin_roots_pem(), bundle);
}

TEST(TlsRoots, TheSharedStoreHoldsEveryBuiltInRootAndIsBuiltOnce) {
  auto store = shared_root_store(std::nullopt);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  std::string_view pem = builtin_roots_pem();
  int certificates = 0;
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++certificates;
  }
  // A floor, so a misread bundle can't pass the equality below with a trivial count.
  ASSERT_GT(certificates, 100);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(*store)), certificates);
  auto again = shared_root_store(std::nullopt);
  ASSERT_TRUE(again.has_value());
  // The same pointer, since the store is parsed once per source and cached.
  EXPECT_EQ(*again, *store);
}

TEST(TlsRoots, TestCaFilesThatGiveNoStore) {
  if (KIV_RELEASE_BUILD) GTEST_SKIP() << "a release build refuses test CAs";
  auto empty = scratch_file("no-certificate.pem", "not a certificate\n");
  auto got = shared_root_store(empty);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::Misconfigured);
  std::filesystem::remove(empty);

  auto missing = shared_root_store(std::filesystem::path("/nonexistent/kiv-test-ca.pem"));
  ASSERT_FALSE(missing.has_value());
  // The error text has to name the missing path.
  EXPECT_NE(missing.error().text().find("/nonexistent/kiv-test-ca.pem"), std::string::npos) << missing.error().text();
}
