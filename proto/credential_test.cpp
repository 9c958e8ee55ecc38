/*
 * Unit tests for the credential token: plan codes and names, the layout of the signed message, the
 * "kiv1." text form with its fixed 294-byte binary body, round trips, white space around a token,
 * and the errors that unknown plans and malformed text must give. token_bytes and token_of build
 * binary forms by hand, so the tests can reach fields and values that the encoder would never
 * write.
 */
#include "proto/credential.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/base64url.h"

namespace {

// The 294-byte binary form with the given version and plan byte.
Bytes token_bytes(std::uint8_t version, std::uint8_t plan_byte_value) {
  // Byte 0 is the version, byte 1 the plan byte, and bytes 2 to 5 the day in big-endian order:
  // 0x00004E20 is 20000, the day the plan test expects back.
  Bytes b(kTokenBinarySize);
  b[0] = version;
  b[1] = plan_byte_value;
  b[2] = 0x00, b[3] = 0x00, b[4] = 0x4E, b[5] = 0x20;
  // Every later byte holds its own index mod 256. The nonce and signature are then non-zero, and
  // any shift in their offsets shows in the checks.
  for (std::size_t i = 6; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// The prefix is written out as text here rather than taken from kTokenPrefix, so these tests also
// pin the prefix's spelling.
std::string token_of(const Bytes& b) { return "kiv1." + base64url_encode(b); }

Credential sample_credential() {
  Credential c;
  c.plan = CredentialPlan::Chat;
  c.adult = true;
  c.day = 20000;
  // The nonce bytes count up from 0xA0 and the signature bytes count down from 255, so the two
  // regions can be told apart in the layout checks.
  for (std::size_t i = 0; i < c.nonce.size(); ++i) c.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  c.signature.resize(kTokenSignatureSize);
  for (std::size_t i = 0; i < c.signature.size(); ++i) c.signature[i] = static_cast<std::uint8_t>(255 - i);
  return c;
}

// The plan byte holds the plan code in its low bits, with 0x80 set for adult. For example, Agent
// with adult is 0x03 | 0x80 = 0x83.
TEST(CredentialPlan, CodesNamesAndPlanBytes) {
  struct Case {
    CredentialPlan plan;
    std::uint8_t code;
    std::string_view name;
    std::uint8_t byte, adult_byte;
  };
  const Case cases[] = {
      {CredentialPlan::Day, 1, "day", 0x01, 0x81},
      {CredentialPlan::Chat, 2, "chat", 0x02, 0x82},
      {CredentialPlan::Agent, 3, "agent", 0x03, 0x83},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(credential_plan_code(c.plan), c.code);
    EXPECT_EQ(credential_plan_json_name(c.plan), c.name);
    EXPECT_EQ(plan_byte(c.plan, false), c.byte);
    EXPECT_EQ(plan_byte(c.plan, true), c.adult_byte);
    // The index is the code minus one, so Day has code 1 and index 0.
    EXPECT_EQ(credential_plan_from_index(c.code - 1), c.plan);
  }
  // kNoCredentialPlanIndex must give no plan, not a fallback plan.
  EXPECT_FALSE(credential_plan_from_index(kNoCredentialPlanIndex));
}

TEST(CredentialMessage, LaysOutLabelPlanDayAndNonce) {
  Credential c = sample_credential();
  CredentialMessage m = credential_message(c.plan, c.adult, c.day, c.nonce);
  // The 17-byte label comes first. The plan byte follows at offset 17, the day at 18 to 21, and
  // the nonce from 22.
  EXPECT_EQ(std::string(m.begin(), m.begin() + 17), "kiv-credential-v1");
  // This is Chat with the adult flag set: 0x02 | 0x80.
  EXPECT_EQ(m[17], 0x82);
  EXPECT_EQ(m[18], 0x00);
  EXPECT_EQ(m[19], 0x00);
  EXPECT_EQ(m[20], 0x4E);
  EXPECT_EQ(m[21], 0x20);
  EXPECT_TRUE(std::equal(c.nonce.begin(), c.nonce.end(), m.begin() + 22));
}

TEST(CredentialToken, EncodesTheBinaryFormAfterThePrefix) {
  Credential c = sample_credential();
  std::string token = encode_credential_token(c);
  // 294 bytes make 98 groups of three, which base64url turns into 392 characters with no padding.
  // Adding the five-character prefix gives 397.
  ASSERT_EQ(token.size(), 397u);
  ASSERT_TRUE(token.starts_with("kiv1."));
  auto bytes = base64url_decode(std::string_view(token).substr(5));
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 294u);
  // The encoder writes version 1. Versions 0 and 2 are refused in MalformedTokens.
  EXPECT_EQ((*bytes)[0], 1);
  EXPECT_EQ((*bytes)[1], 0x82);
  EXPECT_EQ(Bytes(bytes->begin() + 2, bytes->begin() + 6), (Bytes{0x00, 0x00, 0x4E, 0x20}));
  EXPECT_TRUE(std::equal(c.nonce.begin(), c.nonce.end(), bytes->begin() + 6));
  // The signature runs from offset 38 to the end, which is 256 bytes, and directly follows the
  // nonce that starts at offset 6.
  EXPECT_EQ(Bytes(bytes->begin() + 38, bytes->end()), c.signature);
}

TEST(CredentialToken, RoundTripsEveryPlanAndFlag) {
  for (CredentialPlan plan : {CredentialPlan::Day, CredentialPlan::Chat, CredentialPlan::Agent}) {
    for (bool adult : {false, true}) {
      // Days 0 and 0xFFFFFFFF test both ends of the u32 range, so every one of the four day bytes
      // must survive the round trip.
      for (std::uint32_t day : {0u, 20000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(plan)) + (adult ? " adult " : " ") + std::to_string(day));
        Credential c = sample_credential();
        c.plan = plan, c.adult = adult, c.day = day;
        auto parsed = parse_credential_token(encode_credential_token(c));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, c);
      }
    }
  }
}

TEST(CredentialToken, IgnoresWhiteSpaceAroundIt) {
  const std::string token = encode_credential_token(sample_credential());
  // Leading and trailing ASCII white space must be trimmed, and so must UTF-8 encoded Unicode
  // spaces, each leaving the same credential.
  const std::string wrapped[] = {
      token + "\n", "  " + token + "  ", "\t" + token + "\r\n",
      "\xc2\xa0" + token + "\xe3\x80\x80",  // no-break space, ideographic space
  };
  for (const std::string& text : wrapped) {
    SCOPED_TRACE(text.substr(0, 4));
    auto parsed = parse_credential_token(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, sample_credential());
  }
}

TEST(CredentialToken, ParsesPlanByteAndRefusesUnknownPlans) {
  struct Case {
    std::uint8_t byte;
    std::optional<CredentialPlan> plan;  // nothing: unknown plan
    bool adult;
  };
  // Only 0x01 to 0x03 are plans, with or without 0x80. 0x00, 0x04 and 0x84 lie outside the plan
  // codes, 0x7F and 0xFF set other bits, and 0x80 is the adult flag with no plan.
  const Case cases[] = {
      {0x01, CredentialPlan::Day, false}, {0x02, CredentialPlan::Chat, false}, {0x03, CredentialPlan::Agent, false},
      {0x81, CredentialPlan::Day, true},  {0x83, CredentialPlan::Agent, true}, {0x00, std::nullopt, false},
      {0x04, std::nullopt, false},        {0x7F, std::nullopt, false},         {0x80, std::nullopt, false},
      {0x84, std::nullopt, false},        {0xFF, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.byte});
    auto parsed = parse_credential_token(token_of(token_bytes(1, c.byte)));
    if (!c.plan) {
      ASSERT_FALSE(parsed);
      // An unknown plan has its own error, not MalformedCredential, when the rest of the token is
      // well formed.
      EXPECT_EQ(parsed.error(), ProtoError::unknown_plan());
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->plan, *c.plan);
    EXPECT_EQ(parsed->adult, c.adult);
    EXPECT_EQ(parsed->day, 20000u);
  }
}

TEST(CredentialToken, MalformedTokens) {
  const std::string good = token_of(token_bytes(1, 0x02));
  Bytes short_form = token_bytes(1, 0x02);
  short_form.pop_back();
  Bytes long_form = token_bytes(1, 0x02);
  long_form.push_back(0);
  struct Case {
    std::string name;
    std::string text;
  };
  // Each case must give MalformedCredential: a wrong or missing prefix, padding, white space
  // inside, the standard base64 alphabet, one byte too few or too many, or a version other than 1.
  // The version 2 token with an unknown plan byte still reports malformed, so the version is
  // checked before the plan.
  const Case cases[] = {
      {"empty", ""},
      {"prefix alone", "kiv1."},
      {"capital prefix", "KIV1." + good.substr(5)},
      {"other version prefix", "kiv2." + good.substr(5)},
      {"no prefix", good.substr(5)},
      {"padding", good + "="},
      {"white space inside", good.substr(0, 100) + " " + good.substr(100)},
      {"standard alphabet", "kiv1." + base64_encode(token_bytes(1, 0x02)).substr(0, 392)},
      {"293 bytes", token_of(short_form)},
      {"295 bytes", token_of(long_form)},
      {"version 2 with an unknown plan", token_of(token_bytes(2, 0x00))},
      {"version 0", token_of(token_bytes(0, 0x02))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_credential_token(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), ProtoError::malformed_credential());
  }
}

// Error texts are fixed strings. blind_signature adds its detail after a colon.
TEST(ProtoError, Texts) {
  struct Case {
    ProtoError error;
    std::string_view text;
  };
  const Case cases[] = {
      {ProtoError::malformed_credential(), "the credential is malformed"},
      {ProtoError::invalid_signature(), "the signature is invalid"},
      {ProtoError::timestamp_too_far(), "the request timestamp is too far from the server's clock"},
      {ProtoError::malformed_authorization(), "the authorization header is malformed"},
      {ProtoError::unknown_plan(), "unknown plan"},
      {ProtoError::blind_signature("Encoding error"), "blind signature error: Encoding error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(proto_error_text(c.error), c.text);
  }
}

}  // namespace
