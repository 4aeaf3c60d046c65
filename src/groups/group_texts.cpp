/*
 * Turns group send refusals and publish outcomes into fixed texts for the user. The publish texts
 * put the relay's last error between parentheses. The protocol text is used when a group is
 * created, not when a message is sent.
 */
#include "groups/group_texts.hpp"

#include "platform/fatal.hpp"

namespace qv::groups {

std::string group_send_refusal_text(core::GroupSendError refusal) {
  using E = core::GroupSendError;
  // Every listed enumerator returns inside the switch, so control reaches the fatal call only for
  // a value outside these cases.
  switch (refusal) {
    case E::NoSecret:
      return "grup sırrı elde değil — önce grubu eşitle";
    case E::NotMember:
      return "bu gruptan çıkarılmışsın — mesaj gönderilemez";
    case E::GroupTooLarge:
      // The 3001 figure is fixed text here and is not read from any constant.
      return "mesaj grup sınırını (3001 bayt) aşıyor — kısaltman gerekiyor";
    case E::ServerOutdated:
      return "sunucu henüz yeni protokole geçmedi — gruplar çalışmıyor (mesaj GÖNDERİLMEDİ)";
    case E::SealFailed:
      return "grup mesajı mühürlenemedi (bozuk durum)";
    case E::MembershipChanging:
      // Fourteen blanks before "gönderilemez": the sentence as users know it.
      return "grup üyeliği değişiyor — yeni anahtar gelene kadar mesaj              gönderilemez "
             "(kendiliğinden düzelir, birkaç dakika)";
  }
  qv::fatal("grup gönderim reddi türü tanımsız");
}

std::string make_server_protocol_error() {
  return "sunucu henüz yeni protokole geçmedi — grup kurulamaz";
}

// Both publish texts copy last_error in as it is; an empty string leaves empty parentheses.
std::string publish_kept_text(std::string_view last_error) {
  return "Kutu yayımlanamadı (" + std::string(last_error) +
         ") — üyelik değişimi UYGULANMADI. Değişiklik SAKLANDI: bağlantı gelince grup "
         "ayarlarındaki 'YENİDEN DENE' düğmesine bas. Yeni bir değişiklik yapmak İŞE YARAMAZ — "
         "aynı plan yeniden gönderilmeli. ⚠️ O ana kadar çıkardığın üye grubu OKUMAYA "
         "DEVAM "
         "EDİYOR olabilir.";
}

std::string publish_partial_text(std::string_view last_error) {
  return "üyelik değişimi UYGULANDI ama kutu kısmen yayımlandı (" + std::string(last_error) +
         ") — kapsama bir sonraki eşitlemede tamamlanır";
}

}  // namespace qv::groups
