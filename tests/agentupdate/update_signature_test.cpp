#include "agentupdate/update_signature.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "agentupdate/update_test_support.h"

namespace kolv::agentupdate {
namespace {

using testing::SigningKey;

std::vector<PublicKey> keysOf(const std::string& pem) {
  std::vector<PublicKey> keys;
  EXPECT_EQ(parsePublicKeys(pem, &keys), std::nullopt);
  return keys;
}

std::string ecPublicPem() {
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, ec);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(ec);
  return out;
}

TEST(UpdateSignature, OnlyATrustedKeysSignatureOfThisBuildsManifestPasses) {
  const SigningKey first, second, stranger;
  const std::vector<PublicKey> trusted = keysOf(first.publicPem() + second.publicPem());
  ASSERT_EQ(trusted.size(), 2u);
  const std::string sha = testing::sha256Hex("the build");
  const std::string tamperedSha = testing::sha256Hex("the build, changed");
  const std::string good = second.sign(buildManifest("kolv-agent", sha));
  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

  const std::string refused = "update signature does not verify with any trusted key";
  const struct {
    const char* what;
    std::string sigText;
    std::string name;
    std::string sha;
    Error want;
  } cases[] = {
      {"signed by the second trusted key", good, "kolv-agent", sha, std::nullopt},
      {"without the line end", good.substr(0, good.size() - 1), "kolv-agent", sha, std::nullopt},
      {"blanks and CRLF around it", "  " + good.substr(0, 88) + "\r\n\r\n", "kolv-agent", sha,
       std::nullopt},
      {"signed by a key nobody trusts", stranger.sign(buildManifest("kolv-agent", sha)),
       "kolv-agent", sha, refused},
      {"the other variant's signature", first.sign(buildManifest("kolv-agent-hive", sha)),
       "kolv-agent", sha, refused},
      {"hive build with the ubuntu signature", good, "kolv-agent-hive", sha, refused},
      {"a digest the key holder never signed", good, "kolv-agent", tamperedSha, refused},
      {"the digest in capitals", good, "kolv-agent", std::string(sha.size(), 'A'), refused},
      {"no digest at all", good, "kolv-agent", "", refused},
      {"one changed character", flipped, "kolv-agent", sha, refused},
      {"the bare manifest signed without its format line",
       first.sign("name kolv-agent\nsha256 " + sha + "\n"), "kolv-agent", sha, refused},
      {"empty file", "\n", "kolv-agent", sha, "update signature is malformed: empty"},
      {"not base64", "not a signature!\n", "kolv-agent", sha,
       "update signature is malformed: not base64"},
      {"63 bytes", good.substr(0, 84), "kolv-agent", sha,
       "update signature is malformed: 63 bytes, not 64"},
      {"two signatures in one file", good + good, "kolv-agent", sha,
       "update signature is malformed: not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t by = 99;
    EXPECT_EQ(verifyBuildSignature(trusted, c.sigText, c.name, c.sha, &by), c.want);
    if (!c.want) EXPECT_EQ(by, 1u);
  }
  EXPECT_EQ(verifyBuildSignature({}, good, "kolv-agent", sha), refused);
}

TEST(UpdateSignature, KeysTextHoldsOnlyEd25519PublicKeys) {
  const SigningKey a, b;
  const std::string pa = a.publicPem();
  const std::string pb = b.publicPem();
  const std::string body = pa.substr(pa.find('\n') + 1, pa.find("-----END") - pa.find('\n') - 1);
  const struct {
    const char* what;
    std::string pem;
    size_t keys;
    Error want;
  } cases[] = {
      {"nothing", "", 0, std::nullopt},
      {"two keys with notes around them", "# release key 2026\n" + pa + "\n# next key\n" + pb, 2,
       std::nullopt},
      {"an EC key", pa + ecPublicPem(), 1, "block 2: not an Ed25519 key"},
      {"a private key", "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n", 0,
       "block 1: a private key; only public keys belong here"},
      {"a certificate", "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n", 0,
       "block 1: \"CERTIFICATE\" is not a PUBLIC KEY block"},
      {"no END line", pa + pb.substr(0, pb.find("-----END")), 1, "block 2: no END PUBLIC KEY line"},
      {"a damaged body", "-----BEGIN PUBLIC KEY-----\nAAAA!!!!\n-----END PUBLIC KEY-----\n", 0,
       "block 1: not a readable public key"},
      {"a header cut short", "-----BEGIN PUBLIC", 0, "block 1: \"\" is not a PUBLIC KEY block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PublicKey> keys;
    EXPECT_EQ(parsePublicKeys(c.pem, &keys), c.want);
    EXPECT_EQ(keys.size(), c.keys);
  }
  // The keys read are the ones written: a's signature verifies under the first one only.
  std::vector<PublicKey> keys;
  ASSERT_EQ(parsePublicKeys(pb + pa, &keys), std::nullopt);
  Signature sig{};
  ASSERT_EQ(readSignature(a.sign("hello"), &sig), std::nullopt);
  EXPECT_EQ(verifyManifest(keys, "hello", sig), 1u);
  EXPECT_EQ(verifyManifest(keys, "hello!", sig), std::nullopt);
}

}  // namespace
}  // namespace kolv::agentupdate
