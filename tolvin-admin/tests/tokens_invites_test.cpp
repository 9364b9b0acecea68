// Token withdrawal and invitations.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>

#include "admin_util.hpp"
#include "tolvin/admin/account.hpp"
#include "tolvin/admin/invite.hpp"
#include "tolvin/core/text.hpp"
#include "runs.hpp"

// Listings, scans and creations retried after 1021: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Tokens.* Invites.*");

namespace tolvin::admin {
namespace {

using provision::AdminError;
using store::Keyspace;
using testing::CellTest;

class Tokens : public CellTest {
 protected:
  // The zero byte is added as a counted string, because a literal would end at it. Numbers from
  // 100000 up keep the keys equally long.
  std::string token_key(int i) { return Keyspace::prov_token_prefix() + std::string(1, '\0') + "tok" + std::to_string(100000 + i); }
  std::string token(const std::string& account, const char* purpose = "ResetPassword") {
    return R"({"account_id":")" + account + R"(","address":"a@x","purpose":")" + purpose + R"(","expires_at":1})";
  }
};

TEST_F(Tokens, WithdrawsOnlyTheAccountsDecodableTokensAcrossManyPages) {
  fdb::run(raw, [&](fdb::Transaction& tx) {
    // Every third token belongs to acct-1, which makes 1000 of 3000. The 200 trailing spaces add
    // bulk without changing what the JSON decodes to.
    for (int i = 0; i < 3000; ++i) tx.set(token_key(i), token(i % 3 == 0 ? "acct-1" : "acct-2") + std::string(200, ' '));
  });
  // Four rows that must survive: an account id in another case, a purpose in the wrong case, a
  // fractional expiry, and an opaque value under a different kind of key. The second and third
  // name acct-1 but do not decode as tokens, so withdrawal leaves them alone.
  put_raw(token_key(5000), token("ACCT-1"));
  put_raw(token_key(5001), token("acct-1", "resetpassword"));
  put_raw(token_key(5002), R"({"account_id":"acct-1","address":"a","purpose":"ResetPassword","expires_at":1.5})");
  put_raw(Keyspace::prov_token_prefix() + "s" + std::string(1, '\0') + "x", "opaque");
  const std::string b = Keyspace::prov_token_prefix(), e = Keyspace::prefix_end(b);
  ASSERT_FALSE(one_reply_holds(b, e));

  const int commits = inj->commits.load();
  EXPECT_EQ(reg.revoke_tokens_for("acct-1"), 1000u);
  EXPECT_GE(inj->commits.load() - commits, 3);  // several short transactions, not one long one
  auto left = range_raw(b, e);
  EXPECT_EQ(left.size(), 2000u + 4u);
  // Rows that fail to decode are passed over here, since two of them still hold the text acct-1.
  for (const auto& kv : left) {
    auto t = json::try_read<account::TokenRecord>(kv.value);
    if (t) {
      EXPECT_NE(t->account_id, "acct-1");
    }
  }
  EXPECT_EQ(reg.revoke_tokens_for("nobody"), 0u);
  EXPECT_EQ(range_raw(b, e).size(), 2004u);
}

TEST_F(Tokens, DatabaseFailureIsReported) {
  put_raw(token_key(1), token("acct-1"));
  inj->fail_reads = 1;
  try {
    reg.revoke_tokens_for("acct-1");
    FAIL() << "failure swallowed";
  } catch (const AdminError& e) {
    EXPECT_EQ(e.kind(), AdminError::Kind::Fdb);
  }
  // The armed failure is spent by now, so this read works and shows that the failed call removed
  // nothing.
  EXPECT_TRUE(get_raw(token_key(1)));
}

// Hashes with OpenSSL directly, so the expected values do not come from the code under test.
std::string sha256_hex(const std::string& bytes) {
  unsigned char h[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), h);
  return core::hex(std::string_view(reinterpret_cast<const char*>(h), 32));
}
std::string hex_of(const store::Hash32& h) { return core::hex(std::string_view(reinterpret_cast<const char*>(h.data()), 32)); }

TEST(InviteCode, AlphabetAndShape) {
  std::set<char> used;
  for (int n = 0; n < 300; ++n) {
    std::string code = invite::generate_code();
    // Four groups of eight characters and three dashes, which fall at positions 8, 17 and 26.
    ASSERT_EQ(code.size(), 35u);
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (i == 8 || i == 17 || i == 26) {
        EXPECT_EQ(code[i], '-');
      } else {
        EXPECT_NE(invite::kAlphabet.find(code[i]), std::string_view::npos) << code;
        used.insert(code[i]);
      }
    }
  }
  for (char c : std::string("ilo01")) EXPECT_FALSE(used.count(c));
  // The 26 letters and ten digits make 36, less the five look-alikes checked above.
  EXPECT_EQ(used.size(), 31u);  // 9,600 draws reach every character
}

TEST(InviteCode, HashNormalisationAndId) {
  // The closing zero byte is part of the hashed tag. It is appended as a character, because
  // building the string from a literal would stop before it.
  const std::string tag = std::string("quenlark-invite-v1") + '\0';
  const std::string shown = "abcd2345-efgh6789-jkmn2345-pqrs6789";
  const std::string want = sha256_hex(tag + "abcd2345efgh6789jkmn2345pqrs6789");
  // Case, dashes, spaces, tabs and the two bytes of an accented letter make no difference: the
  // hash covers the lower-cased ASCII letters and digits that remain.
  for (const char* typed : {"abcd2345-efgh6789-jkmn2345-pqrs6789", "ABCD2345-EFGH6789-JKMN2345-PQRS6789",
                            "abcd2345efgh6789jkmn2345pqrs6789", " abcd2345 efgh6789\tjkmn2345  pqrs6789 ",
                            "abcd2345-efgh6789-jkmn2345-pqrs6789\xc3\xa9"})
    EXPECT_EQ(hex_of(invite::code_hash(typed)), want) << typed;
  // With nothing left after normalising, the hash is that of the tag alone; the call does not
  // fail.
  EXPECT_EQ(hex_of(invite::code_hash("--- !!")), sha256_hex(tag));
  auto h = invite::code_hash(shown);
  // The short id is the first three bytes of the hash, written as six hex digits.
  EXPECT_EQ(invite::invite_id(h), want.substr(0, 6));
  const std::string key = Keyspace::prov_invite(h);
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(invite::id_from_key(key), want.substr(0, 6));
  // A key too short to hold a hash yields what it has: two bytes give four digits, and an empty
  // key gives an empty id.
  EXPECT_EQ(invite::id_from_key(std::string("\x01\xab", 2)), "01ab");
  EXPECT_EQ(invite::id_from_key(""), "");
}

class Invites : public CellTest {
 protected:
  // The id given here is a placeholder: create_invite replaces it with the one derived from the
  // code it generates.
  invite::InviteRecord prepared(const std::string& tenant) {
    return invite::InviteRecord{"ignored", tenant, "x.co", 100, 99, 1, 0, "note", 5, {}};
  }
  // An invitation key whose hash starts with the given three bytes.
  std::string key_with_prefix(const std::string& three, char fill) {
    store::Hash32 h{};
    for (std::size_t i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i < 3 ? three[i] : fill);
    return Keyspace::prov_invite(h);
  }
};

TEST_F(Invites, CreateFindListRevoke) {
  auto created = reg.create_invite(prepared("t1"));
  EXPECT_EQ(created.record.id, invite::invite_id(invite::code_hash(created.code)));
  EXPECT_EQ(reg.find_invite(created.code), created.record);
  std::string upper = created.code;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(reg.find_invite(upper), created.record);
  auto listed = reg.list_invites();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], created.record);
  EXPECT_FALSE(reg.revoke_invite("never-issued"));
  EXPECT_TRUE(reg.revoke_invite(upper));
  EXPECT_FALSE(reg.find_invite(created.code));
}

TEST_F(Invites, StoredWithoutIdIsListedWithTheKeysId) {
  const std::string key = key_with_prefix("\xab\xcd\xef", 1);
  put_raw(key, R"({"tenant_id":"t","domain":"x","quota_bytes":1,"max_uses":1,"used":0,"note":"","created_at":1})");
  put_raw(key_with_prefix("\x00\x00\x01", 1), "not json");
  auto listed = reg.list_invites();
  ASSERT_EQ(listed.size(), 1u);
  // The stored record has no id, so the listing takes it from the key, whose hash begins with ab
  // cd ef.
  EXPECT_EQ(listed[0].id, "abcdef");
  EXPECT_FALSE(listed[0].expires_at);
  // A missing expiry is written as an explicit null and not left out.
  EXPECT_NE(json::write(listed[0]).find("\"expires_at\":null"), std::string::npos);
  EXPECT_TRUE(reg.revoke_invite_by_id("ABCDEF"));
  EXPECT_FALSE(get_raw(key));
  // The invitation is gone, so a second attempt reports false and does not throw.
  EXPECT_FALSE(reg.revoke_invite_by_id("abcdef"));
}

TEST_F(Invites, SharedShortIdIsRefusedListingTheCandidates) {
  const char* body = R"({"id":"","tenant_id":"%s","domain":"x","quota_bytes":1,"max_uses":1,"used":0,"note":"","created_at":1})";
  auto with_tenant = [&](const std::string& t) {
    // The marker is swapped by a plain string replace; body is not used as a printf format.
    std::string s(body);
    return s.replace(s.find("%s"), 2, t);
  };
  // The fill byte makes two different hashes that share their first three bytes, and so the short
  // id 123456.
  const std::string k1 = key_with_prefix("\x12\x34\x56", 1), k2 = key_with_prefix("\x12\x34\x56", 2);
  put_raw(k1, with_tenant("tenant-a"));
  put_raw(k2, with_tenant("tenant-b"));
  EXPECT_EQ(reg.invites_with_id("123456").size(), 2u);
  try {
    reg.revoke_invite_by_id("123456");
    FAIL() << "revoked";
  } catch (const AdminError& e) {
    // The refusal names both tenants, which lets the caller tell the two invitations apart.
    EXPECT_EQ(e.kind(), AdminError::Kind::Conflict);
    EXPECT_NE(e.text().find("tenant \"tenant-a\""), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("tenant \"tenant-b\""), std::string::npos) << e.text();
  }
  // Both must remain: an ambiguous id removes neither, not even the first match.
  EXPECT_TRUE(get_raw(k1));
  EXPECT_TRUE(get_raw(k2));
}

TEST_F(Invites, ManyInvitationsAreListedAcrossTransactions) {
  fdb::run(raw, [&](fdb::Transaction& tx) {
    for (int i = 0; i < 2500; ++i) {
      store::Hash32 h{};
      // Spreading i over two bytes gives 2500 distinct keys; the last, 2499, becomes 9 and 195.
      // With the low byte alone, later rows would overwrite earlier ones after 256.
      h[0] = static_cast<uint8_t>(i >> 8);
      h[1] = static_cast<uint8_t>(i);
      auto r = prepared("t");
      r.note = std::string(100, 'n');
      tx.set(Keyspace::prov_invite(h), json::write(r));
    }
  });
  const std::string p = Keyspace::prov_invite_prefix();
  ASSERT_FALSE(one_reply_holds(p, p + '\xff'));
  const int commits = inj->commits.load();
  EXPECT_EQ(reg.list_invites().size(), 2500u);
  EXPECT_GE(inj->commits.load() - commits, 3);  // several short transactions, not one long one
}

}  // namespace
}  // namespace tolvin::admin
