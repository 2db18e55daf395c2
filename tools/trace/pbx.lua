-- SPDX-License-Identifier: Apache-2.0
-- Written for the Lua 5.2 of Wireshark 4.0: no bitwise operators.
--
-- Wireshark dissector for the hotel exchange's serial frames, as `pbxtrace pcap` writes
-- them: a pcapng file of link type 147 (USER0), times in UTC (the capture's comment says
-- from which zone), each packet one read or write of the driver:
--
--   direction (1 received by the driver, 2 sent by it), 0, then the bytes of the line.
--
-- The packet's flags say inbound or outbound as well. Numbers in an anonymised trace read
-- as 9s (pbxtrace anonymise).
--
-- A frame: seven 0xED, 0x12, LM and LM_NEG (16-bit little-endian, LM_NEG the complement),
-- the block bytes 01 01, the type, the data, and the checksum: the sum modulo 256 of
-- every byte from LM to the last data byte.
--
--   tshark -X lua_script:tools/trace/pbx.lua -r trace.pcap -V

local pbx = Proto("pbx", "Hotel exchange serial frame")

local types = {
  [0x00] = "no new records", [0x01] = "call record", [0x04] = "class report",
  [0x06] = "alarm", [0x07] = "room status", [0x0A] = "wake-up status",
  [0x0D] = "alarm (second form)", [0x21] = "collect request", [0x22] = "class follow-up",
  [0x24] = "clear meter", [0x25] = "class set", [0x27] = "close phone",
  [0x2A] = "wake-up set", [0x2B] = "wake-up cancel", [0x31] = "clock setting",
  [0x49] = "letter I", [0x69] = "letter i", [0xD6] = "link start", [0xD7] = "link end",
  [0xD9] = "NACK", [0xE5] = "ACK", [0xEB] = "ERR", [0xFD] = "host login",
  [0xFE] = "records waiting",
}

local f = pbx.fields
f.direction = ProtoField.uint8("pbx.direction", "Direction", base.DEC,
  { [1] = "received by the driver", [2] = "sent by the driver" })
f.leading = ProtoField.bytes("pbx.leading", "Bytes before the preamble")
f.preamble = ProtoField.bytes("pbx.preamble", "Preamble")
f.start = ProtoField.uint8("pbx.start", "Start byte", base.HEX)
f.lm = ProtoField.uint16("pbx.lm", "LM", base.DEC)
f.lm_neg = ProtoField.uint16("pbx.lm_neg", "LM_NEG", base.HEX)
f.block = ProtoField.bytes("pbx.block", "Block bytes")
f.type = ProtoField.uint8("pbx.type", "Type", base.HEX, types)
f.data = ProtoField.bytes("pbx.data", "Data")
f.checksum = ProtoField.uint8("pbx.checksum", "Checksum", base.HEX)
f.verdict = ProtoField.string("pbx.verdict", "Verdict")
f.time = ProtoField.string("pbx.time", "Time")
f.extension = ProtoField.string("pbx.extension", "Extension")
f.duration = ProtoField.string("pbx.duration", "Duration")
f.number = ProtoField.string("pbx.number", "Called number")
f.pulses = ProtoField.uint16("pbx.pulses", "Meter pulses")
f.alarm = ProtoField.uint8("pbx.alarm", "Alarm number")
f.status = ProtoField.string("pbx.status", "Status")
f.class = ProtoField.uint8("pbx.class", "Class")
f.wakeup = ProtoField.string("pbx.wakeup", "Wake-up time")

local e_bad = ProtoExpert.new("pbx.bad", "Bad frame", expert.group.MALFORMED, expert.severity.ERROR)
pbx.experts = { e_bad }

-- Packed digits: two a byte, high nibble first, up to the first nibble 0xF.
local function digits(tvb, at, count)
  local text = ""
  for i = 0, count - 1 do
    local b = tvb(at + i, 1):uint()
    for _, nibble in ipairs({ math.floor(b / 16), b % 16 }) do
      if nibble == 0xF then return text end
      text = text .. string.char(0x30 + nibble)
    end
  end
  return text
end

local function stamp(tvb, at)
  return string.format("%02d.%02d.%04d %02d:%02d", tvb(at, 1):uint(), tvb(at + 1, 1):uint(),
    tvb(at + 2, 2):le_uint(), tvb(at + 4, 1):uint(), tvb(at + 5, 1):uint())
end

-- The fields of a record or command whose data starts at `d` and holds `n` bytes.
local function fields(tree, tvb, rx, t, d, n)
  if rx and t == 0x01 and n >= 50 then
    tree:add(f.time, tvb(d, 6), stamp(tvb, d))
    tree:add(f.duration, tvb(d + 6, 3), string.format("%02d:%02d:%02d", tvb(d + 6, 1):uint(),
      tvb(d + 7, 1):uint(), tvb(d + 8, 1):uint()))
    tree:add(f.extension, tvb(d + 9, 3), digits(tvb, d + 9, 3))
    tree:add_le(f.pulses, tvb(d + 35, 2))
    tree:add(f.number, tvb(d + 37, 13), digits(tvb, d + 37, 13))
  elseif rx and (t == 0x06 or t == 0x0D or t == 0x0A or t == 0x07) and n >= 11 then
    tree:add(f.time, tvb(d, 6), stamp(tvb, d))
    tree:add(f.extension, tvb(d + 6, 3), digits(tvb, d + 6, 3))
    if t == 0x06 then tree:add(f.alarm, tvb(d + 10, 1)) end
    if t == 0x0A then tree:add(f.status, tvb(d + 10, 1), tostring(tvb(d + 10, 1):uint())) end
    if t == 0x07 and n >= 13 then tree:add(f.status, tvb(d + 10, 3), digits(tvb, d + 10, 3)) end
  elseif rx and t == 0x04 and n >= 18 then
    tree:add(f.extension, tvb(d, 3), digits(tvb, d, 3))
    tree:add(f.class, tvb(d + 17, 1))
  elseif not rx and (t == 0x22 or t == 0x24 or t == 0x25 or t == 0x27 or t == 0x2A or t == 0x2B)
      and n >= 3 then
    tree:add(f.extension, tvb(d, 3), digits(tvb, d, 3))
    if t == 0x25 and n >= 4 then tree:add(f.class, tvb(d + 3, 1)) end
    if t == 0x2A and n >= 5 then
      tree:add(f.wakeup, tvb(d + 3, 2), string.format("%02d:%02d", tvb(d + 3, 1):uint(),
        tvb(d + 4, 1):uint()))
    end
  end
end

function pbx.dissector(tvb, pinfo, root)
  if tvb:len() < 2 then return 0 end
  pinfo.cols.protocol = "PBX"
  local tree = root:add(pbx, tvb())
  local rx = tvb(0, 1):uint() == 1
  tree:add(f.direction, tvb(0, 1))
  pinfo.cols.src = rx and "exchange" or "driver"
  pinfo.cols.dst = rx and "driver" or "exchange"

  -- The frame begins after the first run of seven 0xED.
  local len = tvb:len()
  local run, at = 0, nil
  for i = 2, len - 1 do
    run = tvb(i, 1):uint() == 0xED and run + 1 or 0
    if run == 7 then at = i - 6 break end
  end
  if at == nil then
    tree:add(f.verdict, "no frame")
    pinfo.cols.info = "stray bytes"
    return len
  end
  if at > 2 then tree:add(f.leading, tvb(2, at - 2)) end
  tree:add(f.preamble, tvb(at, 7))
  local function bad(text)
    tree:add(f.verdict, text):add_proto_expert_info(e_bad, text)
    pinfo.cols.info = text
    return len
  end
  if len < at + 8 then return bad("cut short") end
  tree:add(f.start, tvb(at + 7, 1))
  if tvb(at + 7, 1):uint() ~= 0x12 then return bad("start byte") end
  if len < at + 12 then return bad("cut short") end
  local lm = tvb(at + 8, 2):le_uint()
  tree:add_le(f.lm, tvb(at + 8, 2))
  tree:add_le(f.lm_neg, tvb(at + 10, 2))
  if lm < 4 then return bad("LM") end
  if 0xFFFF - tvb(at + 10, 2):le_uint() ~= lm then return bad("LM_NEG") end
  if len < at + 12 + lm then
    if len >= at + 15 then tree:add(f.type, tvb(at + 14, 1)) end
    return bad("cut short")
  end
  tree:add(f.block, tvb(at + 12, 2))
  local t = tvb(at + 14, 1):uint()
  tree:add(f.type, tvb(at + 14, 1))
  local n = lm - 4
  if n > 0 then tree:add(f.data, tvb(at + 15, n)) end
  local sum = 0
  for i = at + 8, at + 14 + n do sum = (sum + tvb(i, 1):uint()) % 256 end
  tree:add(f.checksum, tvb(at + 15 + n, 1))
  local name = types[t] or string.format("type 0x%02X", t)
  pinfo.cols.info = name
  local checksum = tvb(at + 15 + n, 1):uint()
  if checksum ~= sum then
    if t == 0xFD and checksum == 0x2A then
      tree:add(f.verdict, "masked in the trace")
    else
      return bad("checksum")
    end
  elseif tvb(at + 12, 1):uint() ~= 1 and tvb(at + 13, 1):uint() ~= 1 then
    return bad("block bytes")
  else
    tree:add(f.verdict, "whole")
  end
  fields(tree, tvb, rx, t, at + 15, n)
  return len
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, pbx)
