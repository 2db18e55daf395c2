// SPDX-License-Identifier: Apache-2.0
// Every sentence the driver logs, in one place. They are the operator's texts:
// Croatian, sent to the host as Windows-1250 bytes, with printf-style fields.
#pragma once

#include "core/sentence.h"

namespace pbx::texts {

using T = const char*;

// Link start and control packets.
inline constexpr auto kInicollSent = MakeSentence(u8"Poslan je INICOLL");
inline constexpr auto kInicoll1Failed =
    MakeSentence<int>(u8"Neuspjelo slanje INICOLL(1) paketa: %d");
inline constexpr auto kInicoll2Failed =
    MakeSentence<int>(u8"Neuspjelo slanje INICOLL(2) paketa: %d");
inline constexpr auto kAckSent = MakeSentence(u8"Poslan je ACK");
inline constexpr auto kNackSent = MakeSentence(u8"Poslan je NACK");
inline constexpr auto kErrSent = MakeSentence(u8"Poslan je ERR");
inline constexpr auto kPacketSendFailed =
    MakeSentence<int, int>(u8"Neuspjelo slanje paketa (cmd=%02x): %d");

// Packet reception. The first field of the incomplete-packet report is the
// packet type in two hexadecimal digits, or "--" when it had not arrived.
inline constexpr auto kIncompletePacket =
    MakeSentence<T, int, int, int, int>(u8"Nije primljen cijeli paket: %s %d %d %d, CRC=%02X");
inline constexpr auto kBadStartByte =
    MakeSentence(u8"Primljen je neispravan paket (INIZIOMESS_NEG)");
inline constexpr auto kBadLength = MakeSentence(u8"Primljen je neispravan paket (LM)");
inline constexpr auto kBadLengthComplement =
    MakeSentence(u8"Primljen je neispravan paket (LM_NEG)");
inline constexpr auto kBadChecksum = MakeSentence(u8"Primljen je neispravan paket (CRC)");
inline constexpr auto kBadBlockBytes = MakeSentence(u8"Primljen je neispravan paket (BLOCK NO)");
inline constexpr auto kNoMemoryForBody =
    MakeSentence(u8"Nema dovoljno memorije z spremanje primljenih podataka");
inline constexpr auto kNoMemoryForMessage =
    MakeSentence(u8"Nema dovoljno memorije za spremanje primljenih podataka");

// Trace file.
inline constexpr auto kTraceWriteFailed =
    MakeSentence(u8"Nije uspjelo zapisivanje u TRACE datoteku");

// Request transmission.
inline constexpr auto kClassSent = MakeSentence<T, T>(u8"Poslano je: Klasa %s za %s, ");
inline constexpr auto kClosePhoneSent = MakeSentence<T>(u8"Poslano je: Zatvaranje telefona %s");
inline constexpr auto kClearMeterSent = MakeSentence<T>(u8"Poslano je: Brisanje impulsa za %s");
inline constexpr auto kCancelWakeupSent =
    MakeSentence<T>(u8"Poslano je: Poništavanje buđenja za %s");
inline constexpr auto kWakeupSent = MakeSentence<T, T>(u8"Poslano je: Buđenje za %s u %s");
inline constexpr auto kCollectSent =
    MakeSentence(u8"Poslan je zahtjev za prikupljanjem nepročitanih zapisa");
inline constexpr auto kStartHostSent = MakeSentence(u8"Poslano je: STARTHOST");
inline constexpr auto kClockSent = MakeSentence(u8"Poslano je: IMPORADATA");
inline constexpr auto kUnknownCommand =
    MakeSentence<int, T>(u8"Nije poslano: Nepoznata komanda %c za %s");
inline constexpr auto kInvalidWakeupTime =
    MakeSentence<T>(u8"Nije poslano: Neispravno vrijeme buđenja za %s");
inline constexpr auto kPasswordTooLong = MakeSentence(
    u8"Lozinka za STARTHOST ima više od 10 znakova ili nedozvoljene znakove: šalje se prvih 10 "
    u8"znakova");
inline constexpr auto kPortCheck = MakeSentence(u8"Provjera komunikacijskog porta...");
inline constexpr auto kPortFailed =
    MakeSentence(u8"Nije uspjela inicijalizacija komunikacijskog porta !");
inline constexpr auto kPortOk = MakeSentence(u8"Komunikacijski port je ispravan !");

// Response handling.
inline constexpr auto kNoNewRecords = MakeSentence(u8"Nema novih zapisa");
inline constexpr auto kNackReceived = MakeSentence(u8"Primljen je NACK");
inline constexpr auto kErrReceived = MakeSentence(u8"Primljen je ERR");
inline constexpr auto kAckReceived = MakeSentence(u8"Primljen je ACK");

// Main loop.
inline constexpr auto kExchangeSilent =
    MakeSentence(u8"Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
inline constexpr auto kUnexpectedFailure =
    MakeSentence(u8"Neočekivana greška u upravljačkom programu: veza se prekida");

// Record dispatch.
inline constexpr auto kDuplicate = MakeSentence(u8"Primljen je dupli paket");
inline constexpr auto kNotHandled =
    MakeSentence<int>(u8"Primljena je komanda (%02x)koja se ne obrađuje");
inline constexpr auto kShortRecord = MakeSentence<int, int, int>(
    u8"Primljen je prekratak paket (cmd=%02x): %d bajtova, potrebno %d");
inline constexpr auto kRefusedRecordKept = MakeSentence<int>(
    u8"Ponovno primljen odbijeni paket (cmd=%02x): potvrđen bez obrade i spremljen u PACKET.BAD");

// Call records.
inline constexpr auto kCallBadDate = MakeSentence<T, T, int>(
    u8"Primljeno je - Razgovor s pogrešnim datumom, sa broja %s, pozvano %s, impulsi %d");
inline constexpr auto kCallBadTime = MakeSentence<T, T, int>(
    u8"Primljeno je - Razgovor s pogrešnim vremenom, sa broja %s, pozvano %s, impulsi %d");
inline constexpr auto kCallRecord = MakeSentence<T, T, int, int, int, int, int, int, int, int>(
    u8"Primljeno je - Razgovor sa broja %s, pozvano %s, trajanje %02d:%02d:%02d, "
    u8"početak %02d.%02d.%04d. %02d:%02d");

// Alarm, wake-up, room-status and class records.
inline constexpr auto kAlarm =
    MakeSentence<int, T, int, int>(u8"Primljen je - Alarm %d za %s u %02d:%02d");
inline constexpr auto kWakeupStatus =
    MakeSentence<int, T, int, int>(u8"Primljeno je - Status buđenja %d za %s u %02d:%02d");
inline constexpr auto kAlarmAck =
    MakeSentence<T, T>(u8"Primljeno je - Potvrda alarma: za sobu %s u %s");
inline constexpr auto kRoomStatus =
    MakeSentence<T, T, T, T>(u8"Primljeno je (poruka 21) - Status sobe: %s-%s za sobu %s u %s");
inline constexpr auto kClassReport = MakeSentence<T, T>(u8"Primljeno je - Klasa %s za %s");

// Stands for a record date-time that is not a real date in the lines above.
inline constexpr auto kNoDate = MakeSentence(u8"--.--.---- --:--");

}  // namespace pbx::texts
