#include "groups/group_texts.hpp"

#include <gtest/gtest.h>

#include "core/wire.hpp"
#include "groups/control_send.hpp"

namespace qv::groups {
namespace {

TEST(GroupSendRefusalText, HoldsTheSixSentences) {
  using E = core::GroupSendError;
  EXPECT_EQ(group_send_refusal_text(E::NoSecret), "grup sırrı elde değil — önce grubu eşitle");
  EXPECT_EQ(group_send_refusal_text(E::NotMember), "bu gruptan çıkarılmışsın — mesaj gönderilemez");
  EXPECT_EQ(group_send_refusal_text(E::GroupTooLarge),
            "mesaj grup sınırını (3001 bayt) aşıyor — kısaltman gerekiyor");
  EXPECT_EQ(group_send_refusal_text(E::ServerOutdated),
            "sunucu henüz yeni protokole geçmedi — gruplar çalışmıyor (mesaj GÖNDERİLMEDİ)");
  EXPECT_EQ(group_send_refusal_text(E::SealFailed), "grup mesajı mühürlenemedi (bozuk durum)");
  EXPECT_EQ(make_server_protocol_error(), "sunucu henüz yeni protokole geçmedi — grup kurulamaz");
}

// The membership sentence carries a run of exactly fourteen blanks.
TEST(GroupSendRefusalText, TheMembershipSentenceKeepsItsFourteenBlanks) {
  const std::string text = group_send_refusal_text(core::GroupSendError::MembershipChanging);
  const std::string run = "mesaj" + std::string(14, ' ') + "gönderilemez";
  EXPECT_NE(text.find(run), std::string::npos);
  EXPECT_EQ(text.find("mesaj" + std::string(15, ' ')), std::string::npos);
  EXPECT_EQ(text, "grup üyeliği değişiyor — yeni anahtar gelene kadar " + run +
                      " (kendiliğinden düzelir, birkaç dakika)");
}

// The rejected-writes notice reads the same after a one-to-one send and
// after a group control frame, and announces the three causes it lists.
TEST(GroupSendRefusalText, RejectedWritesReadTheSameOnBothPaths) {
  for (const std::uint32_t n : {8u, 1u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(control_refused_text(n), core::rejected_writes_notice(n));
    EXPECT_NE(core::rejected_writes_notice(n).find("Üç ihtimal"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::groups
