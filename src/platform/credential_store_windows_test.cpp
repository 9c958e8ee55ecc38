/*
 * Exercises the credential functions against the real Windows Credential Manager. The tests cover
 * a replaced write and the read back, the raw stored form seen through CredReadW, a read by a
 * separate helper process, deleting twice, and the secret size limit. They also cover blobs
 * written directly with CredWriteW that read_generic_credential must refuse. TestTarget gives each
 * test a name tied to this process and deletes it when the test ends.
 */
#include <windows.h>

#include "platform/credential_store.h"
// clang-format off
#include <wincred.h>
// clang-format on

#include <gtest/gtest.h>

#include "platform/captured_run.h"
#include "platform/windows_test_support.h"

namespace {

// A target of this test process only, removed when dropped.
class TestTarget {
 public:
  // The process id in the name keeps concurrent test processes off each other's credentials.
  explicit TestTarget(const char* name)
      : target_(std::string(name) + "-" + std::to_string(::GetCurrentProcessId()) + ".velmora") {}
  // The result is dropped: a target that was never written, or is already deleted, just gives
  // false.
  ~TestTarget() { (void)delete_generic_credential(target_); }
  const std::string& name() const { return target_; }

 private:
  std::string target_;
};

TEST(CredentialStore, RoundTripAcrossProcessesAndDeletion) {
  const TestTarget target("device-key");
  auto none = read_generic_credential(target.name());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "no entry";

  ASSERT_TRUE(write_generic_credential(target.name(), "device-key", Secret("first")).has_value());
  // The second write replaces the first, so only the later secret is read back.
  ASSERT_TRUE(write_generic_credential(target.name(), "device-key", Secret("kiv1.caf\xC3\xA9")).has_value());
  auto read = read_generic_credential(target.name());
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->view(), "kiv1.caf\xC3\xA9");

  // Stored as UTF-16 under the user name, readable by another process of the user.
  PCREDENTIALW raw = nullptr;
  // Widening byte by byte is right here only because the test's names are ASCII.
  const std::wstring wide_target(target.name().begin(), target.name().end());
  ASSERT_TRUE(::CredReadW(wide_target.c_str(), CRED_TYPE_GENERIC, 0, &raw));
  EXPECT_EQ(std::wstring(raw->UserName), L"device-key");
  EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  // The blob size is in bytes, halved to UTF-16 units; é is one unit.
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(raw->CredentialBlob), raw->CredentialBlobSize / 2),
            L"kiv1.caf\u00e9");
  ::CredFree(raw);
  // A separate process of the same user reads the credential through the helper.
  auto other = run_captured(wintest::helper(), {"read-credential", target.name()});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->out, "kiv1.caf\xC3\xA9");

  EXPECT_EQ(delete_generic_credential(target.name()), true);
  EXPECT_EQ(delete_generic_credential(target.name()), false);
  auto gone = read_generic_credential(target.name());
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST(CredentialStore, SecretsUpTo2560BytesOfUtf16) {
  const TestTarget target("day-credential");
  // 1280 ASCII characters give exactly 2560 bytes of UTF-16, the limit. 1281 give 2562 and are
  // refused.
  ASSERT_TRUE(write_generic_credential(target.name(), "day-credential", Secret(std::string(1280, 'k'))).has_value());
  auto too_long = write_generic_credential(target.name(), "day-credential", Secret(std::string(1281, 'k')));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, CredentialError::Kind::TooLong);
  auto kept = read_generic_credential(target.name());
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->size(), 1280u) << "the refused write changed nothing";
}

TEST(CredentialStore, AStoredSecretThatIsNotUtf16IsABadEncoding) {
  const TestTarget target("local-proxy-key");
  const std::wstring wide_target(target.name().begin(), target.name().end());
  // One blob has an odd size and the other an even one. The even blob passes the size check, so
  // its BadEncoding must come from the UTF-16 check.
  for (const std::string& blob : {std::string("odd"), std::string("\x00\xD8", 2)}) {
    SCOPED_TRACE(blob.size());
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(wide_target.c_str());
    // CREDENTIALW holds non-const pointers, so the const texts are cast to fit the fields.
    credential.UserName = const_cast<wchar_t*>(L"local-proxy-key");
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    ASSERT_TRUE(::CredWriteW(&credential, 0));
    auto read = read_generic_credential(target.name());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, CredentialError::Kind::BadEncoding);
  }
}

}  // namespace
