// Writes to a message already stored: a token pointed at it, its flags
// replaced with a new modification sequence.
#include <gtest/gtest.h>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/store/codec.hpp"

namespace tolvin::store {
namespace {

using testing::appended;
using testing::StoreCell;
using testing::thrown_kind;

class Rebind : public StoreCell {};

TEST_F(Rebind, ATokenIsBoundOnceToAMessageThatExists) {
  Appended a = appended(store.append_message("t", "a", "INBOX", "hello", {}));
  using B = Store::TokenBind;
  EXPECT_EQ(store.bind_append_token("t", "a", "tok-1", "INBOX", a.uid + 1), B::NoMessage);
  EXPECT_FALSE(store.append_token_target("t", "a", "tok-1"));
  EXPECT_EQ(store.bind_append_token("t", "a", "tok-1", "INBOX", a.uid), B::Bound);
  EXPECT_EQ(store.append_token_target("t", "a", "tok-1"), (TokenTarget{"INBOX", a.uid}));
  // A bound token is never moved unless asked, and an append under it is a
  // duplicate of the message it names.
  Appended b = appended(store.append_message("t", "a", "Work", "other", {}));
  EXPECT_EQ(store.bind_append_token("t", "a", "tok-1", "Work", b.uid), B::Taken);
  EXPECT_EQ(store.append_token_target("t", "a", "tok-1"), (TokenTarget{"INBOX", a.uid}));
  AppendRequest again;
  again.token = "tok-1";
  EXPECT_EQ(store.append_message("t", "a", "INBOX", "hello", again), (AppendOutcome{Duplicate{"INBOX", a.uid}}));
  EXPECT_EQ(store.bind_append_token("t", "a", "tok-1", "Work", b.uid, true), B::Taken);
  EXPECT_EQ(store.append_token_target("t", "a", "tok-1"), (TokenTarget{"Work", b.uid}));
  EXPECT_EQ(thrown_kind([&] { store.bind_append_token("t", "a", "has space", "INBOX", a.uid); }),
            StoreError::Kind::Invalid);
}

TEST_F(Rebind, ReplacedFlagsGetANewModseqAndAFlagsEntryOfTheirOwnKind) {
  AppendRequest req;
  req.flags = {"\\Seen"};
  Appended a = appended(store.append_message("t", "a", "INBOX", "hello", req));
  EXPECT_FALSE(store.replace_flags("t", "a", "INBOX", a.uid + 1, {"\\Seen"}));
  EXPECT_EQ(store.email_state("t", "a"), a.modseq);
  ASSERT_TRUE(store.replace_flags("t", "a", "INBOX", a.uid, {"\\Seen", "$Work"}));
  EXPECT_EQ(store.get_flags("t", "a", "INBOX", a.uid), (std::vector<std::string>{"\\Seen", "$Work"}));
  EXPECT_EQ(store.get_modseq("t", "a", "INBOX", a.uid), a.modseq + 1);
  // Kind 4, not 2: a reader of the change log must not take a flag change
  // for a new conversation.
  EXPECT_EQ(store.email_changes_since("t", "a", a.modseq, 10),
            (std::vector<EmailChange>{{a.modseq + 1, 4, "INBOX", a.uid}}));
  EXPECT_EQ(get_raw(Keyspace::email_change("t", "a", a.modseq + 1, 0)),
            std::optional<std::string>(encode_email_change(4, "INBOX", a.uid)));
  // No flags: no flags row, as an append without flags leaves none.
  ASSERT_TRUE(store.replace_flags("t", "a", "INBOX", a.uid, {}));
  EXPECT_FALSE(get_raw(Keyspace::message_flags("t", "a", "INBOX", a.uid)).has_value());
  EXPECT_EQ(thrown_kind([&] { store.replace_flags("t", "a", "INBOX", a.uid, {"a b"}); }),
            StoreError::Kind::Invalid);
  EXPECT_EQ(store.get_modseq("t", "a", "INBOX", a.uid), a.modseq + 2);
}

}  // namespace
}  // namespace tolvin::store
