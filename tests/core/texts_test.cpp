// SPDX-License-Identifier: Apache-2.0
#include "core/texts.h"
#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/slot_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_host.h"
#include "support/fake_platform.h"

namespace pbx {
namespace {

template <typename S>
std::string Bytes(const S& s) {
  return std::string(s.text.c_str(), s.text.size);
}

TEST(Texts, CroatianLetters_AreWindows1250Bytes) {
  EXPECT_EQ(Bytes(texts::kWakeupSent),
            "Poslano je: Bu\xF0"
            "enje za %s u %s");
  EXPECT_EQ(Bytes(texts::kCancelWakeupSent),
            "Poslano je: Poni\x9Atavanje bu\xF0"
            "enja za %s");
  EXPECT_EQ(Bytes(texts::kCollectSent),
            "Poslan je zahtjev za prikupljanjem nepro\xE8itanih zapisa");
  EXPECT_EQ(Bytes(texts::kNotHandled), "Primljena je komanda (%02x)koja se ne obra\xF0uje");
  EXPECT_EQ(Bytes(texts::kCallBadDate),
            "Primljeno je - Razgovor s pogre\x9Anim datumom, sa broja %s, pozvano %s, impulsi %d");
  EXPECT_EQ(Bytes(texts::kCallRecord),
            "Primljeno je - Razgovor sa broja %s, pozvano %s, trajanje %02d:%02d:%02d, "
            "po\xE8"
            "etak %02d.%02d.%04d. %02d:%02d");
  EXPECT_EQ(Bytes(texts::kWakeupStatus),
            "Primljeno je - Status bu\xF0"
            "enja %d za %s u %02d:%02d");
  EXPECT_EQ(Bytes(texts::kExchangeSilent),
            "Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
}

TEST(Texts, PlainSentences_KeepTheirExactWording) {
  EXPECT_EQ(Bytes(texts::kNoMemoryForBody),
            "Nema dovoljno memorije z spremanje primljenih podataka");
  EXPECT_EQ(Bytes(texts::kClassSent), "Poslano je: Klasa %s za %s, ");
  EXPECT_EQ(Bytes(texts::kPortFailed), "Nije uspjela inicijalizacija komunikacijskog porta !");
}

TEST(Log, LongFields_AreCutNeverOverflowed) {
  test::FakePlatform platform;
  test::FakeHost host;
  const std::string huge(4000, '7');
  Log(host.host(), Now(), texts::kClosePhoneSent, huge.c_str());
  ASSERT_EQ(host.rawLogLines.size(), 1u);
  EXPECT_EQ(host.rawLogLines[0].size(), kMaxLogLine - 1);
  EXPECT_EQ(host.rawLogLines[0].rfind("Poslano je: Zatvaranje telefona 777", 0), 0u);
}

TEST(FieldText, UnterminatedField_IsReadWithinItsSize) {
  char field[PBX_TEXT_SIZE];
  std::memset(field, '9', sizeof field);
  EXPECT_EQ(FieldText(field).size(), std::size_t{PBX_TEXT_SIZE});
  EXPECT_EQ(std::string(SlotText(FieldText(field)).c_str()), std::string(PBX_TEXT_SIZE, '9'));
  field[3] = '\0';
  EXPECT_EQ(FieldText(field), "999");
}

}  // namespace
}  // namespace pbx
