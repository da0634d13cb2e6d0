/*
 * Checks how minisign keys, signatures and trusted comments are read, and that a signature holds
 * for the signed bytes alone. The fixture makes a key pair with the real tool for the round trip
 * from signing through parsing to verifying. The remaining tests need no tool and write their
 * input by hand.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "platform/temp_folder.hpp"
#include "support/minisign_tool.hpp"

namespace quillo::update {
namespace {

class MinisignTest : public test::TempFolderTest {
 protected:
  // The base set-up comes first because the keys go under its root_.
  void SetUp() override {
    TempFolderTest::SetUp();
    auto tool = test::MinisignTool::generate(root_ / "keys");
    ASSERT_TRUE(tool.has_value()) << tool.error() << " (scripts/setup.sh installs minisign)";
    tool_.emplace(std::move(*tool));
  }
  // Empty until SetUp has made the key pair, since generating it can fail.
  std::optional<test::MinisignTool> tool_;
};

// The key as settings carry it (base64 of the file), as the file, and as its key line alone.
TEST_F(MinisignTest, ReadsTheKeyInEachFormAndVerifiesBothSignatureKinds) {
  const std::string file = tool_->public_key_file();
  // Drops the comment line, leaving the key line with its newline.
  const std::string line = file.substr(file.find('\n') + 1);
  for (const std::string& given : {encode_base64(file), file, line}) {
    auto key = parse_minisign_key(given);
    ASSERT_TRUE(key.has_value()) << key.error();
    // The tool prints the id without leading zeros.
    const std::string id = key_id_text(key->key_id);
    // An id of 00AB is looked for as "AB"; the newline after it makes the match run to the end of
    // the id.
    EXPECT_NE(file.find("public key " + id.substr(id.find_first_not_of('0')) + "\n"), std::string::npos)
        << id << " in " << file;
    const std::string package = "#!/bin/sh\necho installed\n";
    for (bool legacy : {false, true}) {
      auto signature_file = tool_->sign(package, "timestamp:1 file:package", legacy);
      ASSERT_TRUE(signature_file.has_value()) << signature_file.error();
      auto signature = parse_minisign_signature(encode_base64(*signature_file));
      ASSERT_TRUE(signature.has_value()) << signature.error();
      // Signatures made without the legacy switch are over a hash of the package, the legacy ones
      // over the package itself.
      EXPECT_EQ(signature->prehashed, !legacy);
      EXPECT_EQ(signature->trusted_comment, "timestamp:1 file:package");
      EXPECT_TRUE(verify_minisign(*key, *signature, package).has_value());
      EXPECT_FALSE(verify_minisign(*key, *signature, package + " ").has_value());
    }
  }
}

TEST(MinisignText, RefusesDamagedKeysAndSignatures) {
  for (const char* text :
       {"", "untrusted comment: x", "untrusted comment: x\nnot-base64!\n", "RWQ=", "YWJj"}) {
    EXPECT_FALSE(parse_minisign_key(text).has_value()) << text;
  }
  // 74 bytes: two for the algorithm, eight for the key id and 64 for the signature. The filler
  // suffices because parsing checks the layout, not whether the signature holds.
  const std::string sig_line = encode_base64(std::string("ED") + std::string(8 + 64, 'k'));
  const std::string global = encode_base64(std::string(64, 'g'));
  const std::string good = "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + global + "\n";
  // Shows that the template itself parses, so each refusal below comes from its damage.
  EXPECT_TRUE(parse_minisign_signature(good).has_value());
  // The first row keeps 115 of 230 characters and so ends inside the signature line, six
  // characters short.
  const std::string damaged[] = {
      good.substr(0, good.size() / 2),                                         // cut short
      "untrusted comment: u\n" + sig_line + "\n" + global + "\n",              // no trusted comment
      "untrusted comment: u\n" + encode_base64("Xx" + std::string(72, 'k')) +  // unknown algorithm
          "\ntrusted comment: t\n" + global + "\n",
      "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + encode_base64("short") + "\n",
  };
  for (const std::string& text : damaged) EXPECT_FALSE(parse_minisign_signature(text).has_value()) << text;
}

TEST(MinisignText, Base64IsStrict) {
  EXPECT_EQ(decode_base64("aGk=").value(), "hi");
  EXPECT_EQ(decode_base64("aGkh").value(), "hi!");
  // Missing padding, padding in the middle, a foreign character and padding alone are each
  // refused.
  for (const char* bad : {"aGk", "a=Gk", "aG=k", "aGk*", "===="})
    EXPECT_FALSE(decode_base64(bad).has_value()) << bad;
}

TEST(MinisignText, TrustedCommentFieldsAreWholeTabSeparatedNames) {
  using Values = std::vector<std::string_view>;
  // An empty value still counts as a field, so "version:" gives one empty string where "" gives no
  // values. Repeated fields all come back in their order.
  const std::pair<const char*, Values> rows[] = {
      {"timestamp:1797000000\tfile:quillo-update.sh\tversion:1.0.32", {"1.0.32"}},
      {"timestamp:1797000000\tfile:quillo-update.sh", {}},
      {"", {}},
      {"version:", {""}},
      {"version:1.0.32\tversion:1.0.30", {"1.0.32", "1.0.30"}},
      {"versions:1.0.32\txversion:1.0.32\tVersion:1.0.32", {}},
      {"file:version:1.0.32", {}},         // inside another field's value
      {"timestamp:1 version:1.0.32", {}},  // a space is no separator
      {"version:1.0.32 beta\t", {"1.0.32 beta"}},
  };
  for (const auto& [comment, values] : rows)
    EXPECT_EQ(trusted_comment_fields(comment, "version"), values) << comment;
}

}  // namespace
}  // namespace quillo::update
