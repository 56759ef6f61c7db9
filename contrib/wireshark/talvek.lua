-- Wireshark dissector for the Talvek CPU protocol (docs/protocol.md) and for the capture files
-- that talvek-host and talvek-sim write (docs/capture.md).
--
-- It decodes ASCII and binary requests and the answers to them: command, device code and area,
-- byte and word address, count, checksum and whether it is right, data words at their
-- addresses. Each answer is paired with its request (the request's frame, the response time,
-- the words shown at the request's addresses). Expert info marks a bad checksum, a wrong
-- length, an answer without a request, a request without an answer, timeouts and discarded
-- late bytes.
--
-- It registers for
--   * capture files of link type LINKTYPE_USER0 (147) whose records start with "TV";
--   * TCP on a port (preference talvek.tcp_port, 5020 by default), reassembling frames that
--     are split across segments. Requests go to that port, answers come from it.
--
-- Installation and use: contrib/wireshark/README.md. With tshark, give -2 (two passes), so that
-- a request can point forward to its answer and be marked when it has none.

local talvek = Proto("talvek", "Talvek CPU protocol")
local tcap = Proto("talvekcap", "Talvek capture record")

local STX, ETX = 0x02, 0x03
local MAX_ASCII_REQUEST = 4 * 128 + 14 -- the longest word write
local MAX_ANSWER = 4 * 65535 + 5

------------------------------------------------------------------------------------------------
-- Tables of the protocol

-- Device code of each register type; bit types 0..7, word types 8..16.
local DEVICE_OF_TYPE = {
  [0] = "h", [1] = "i", [2] = "j", [3] = "k", [4] = "n", [5] = "a", [6] = "l", [7] = "m",
  [8] = "h", [9] = "i", [10] = "j", [11] = "k", [12] = "n", [13] = "a",
  [14] = "b", [15] = "c", [16] = "o",
}
local AREA_OF_DEVICE = {
  h = "h (types 0 bit, 8 word)", i = "i (types 1 bit, 9 word)", j = "j (types 2 bit, 10 word)",
  k = "k (types 3 bit, 11 word)", n = "n (types 4 bit, 12 word)", a = "a (types 5 bit, 13 word)",
  l = "l (type 6 bit)", m = "m (type 7 bit)", b = "b (type 14 word)", c = "c (type 15 word)",
  o = "o (type 16 word)",
}
local OPERATION_OF_COMMAND = { r = "read", w = "word write", o = "bit set", n = "bit clear" }

local REC_KINDS = { [1] = "Request", [2] = "Answer", [3] = "Timeout", [4] = "Late bytes (discarded)",
  [5] = "Link up", [6] = "Link lost" }
local REC_DIRECTIONS = { [0] = "none", [1] = "host to device", [2] = "device to host" }
local REC_FRAMINGS = { [0] = "unknown", [1] = "ASCII", [2] = "binary" }
local REC_LINKS = { [0] = "unknown", [1] = "TCP", [2] = "serial line", [3] = "built-in simulator" }
local CHECKSUM_STATUS = { [0] = "Bad", [1] = "Good", [2] = "Unverified" }

-- The name of a driver result code (the status DataCom reports).
local function outcome_name(code)
  if code == 0 then return "resend" end
  if code == 1 then return "good" end
  if code == 100 then return "good, not stored" end
  local host = ""
  local c = code
  if c >= 110 and c <= 182 then host = " (host request)"; c = c - 100 end
  if c >= 11 and c <= 22 then return "abandoned: bad frame or checksum" .. host end
  if c >= 41 and c <= 52 then return "abandoned: no answer" .. host end
  if c >= 71 and c <= 82 then return "abandoned: wrong length" .. host end
  return "unknown code"
end

------------------------------------------------------------------------------------------------
-- Fields

local f = {
  -- what the frame is
  message = ProtoField.string("talvek.message", "Message"),             -- request / answer / late
  framing = ProtoField.string("talvek.framing", "Framing"),             -- ascii / binary
  operation = ProtoField.string("talvek.operation", "Operation"),       -- read, word write, ...
  stx = ProtoField.uint8("talvek.stx", "Start", base.HEX),
  etx = ProtoField.uint8("talvek.etx", "End", base.HEX),
  command = ProtoField.string("talvek.command", "Command letter"),
  device = ProtoField.string("talvek.device", "Device code"),
  area = ProtoField.string("talvek.area", "Area"),
  byte_address = ProtoField.uint32("talvek.byte_address", "Byte address", base.DEC_HEX),
  word_address = ProtoField.uint32("talvek.word_address", "Word address", base.DEC_HEX),
  bit_address = ProtoField.uint32("talvek.bit_address", "Bit address", base.DEC_HEX),
  bit = ProtoField.uint8("talvek.bit", "Bit in word", base.DEC),
  byte_count = ProtoField.uint8("talvek.byte_count", "Byte count", base.DEC_HEX),
  count = ProtoField.uint32("talvek.count", "Count", base.DEC),
  mask = ProtoField.uint16("talvek.mask", "Mask", base.HEX),
  checksum = ProtoField.uint8("talvek.checksum", "Checksum", base.HEX),
  checksum_calc = ProtoField.uint8("talvek.checksum.calculated", "Calculated checksum", base.HEX),
  checksum_status = ProtoField.uint8("talvek.checksum.status", "Checksum status", base.DEC, CHECKSUM_STATUS),
  length = ProtoField.uint32("talvek.length", "Length", base.DEC),
  expected_length = ProtoField.int32("talvek.expected_length", "Expected length", base.DEC),
  -- binary framing
  bin_length = ProtoField.uint8("talvek.bin.length", "Length byte", base.DEC),
  bin_owner = ProtoField.uint8("talvek.bin.owner", "Owner", base.DEC),
  bin_write = ProtoField.uint8("talvek.bin.write", "Direction", base.DEC, { [0] = "read", [1] = "write" }),
  bin_reqkind = ProtoField.uint8("talvek.bin.reqkind", "Request kind", base.DEC),
  station = ProtoField.uint8("talvek.station", "Station", base.DEC),
  regtype = ProtoField.uint16("talvek.regtype", "Register type", base.DEC),
  bin_address = ProtoField.uint32("talvek.bin.address", "Address", base.DEC_HEX),
  bin_aux_a = ProtoField.int32("talvek.bin.aux_a", "Auxiliary A", base.DEC),
  bin_aux_b = ProtoField.int32("talvek.bin.aux_b", "Auxiliary B", base.DEC),
  data = ProtoField.bytes("talvek.data", "Data"),
  -- values
  word = ProtoField.string("talvek.word", "Word"),
  word_addr = ProtoField.uint32("talvek.word.address", "Address", base.DEC),
  word_value = ProtoField.uint16("talvek.word.value", "Value", base.HEX_DEC),
  bitval = ProtoField.string("talvek.bitval", "Bit"),
  bitval_addr = ProtoField.uint32("talvek.bitval.address", "Bit address", base.DEC),
  bitval_value = ProtoField.uint8("talvek.bitval.value", "Value", base.DEC),
  -- pairing
  request_in = ProtoField.framenum("talvek.request_in", "Request in", base.NONE, frametype.REQUEST),
  response_in = ProtoField.framenum("talvek.response_in", "Answer in", base.NONE, frametype.RESPONSE),
  timeout_in = ProtoField.framenum("talvek.timeout_in", "Timeout in", base.NONE),
  response_time = ProtoField.relative_time("talvek.response_time", "Response time"),
  unanswered = ProtoField.bool("talvek.unanswered", "No answer"),
  unsolicited = ProtoField.bool("talvek.unsolicited", "No request"),
}
talvek.fields = f

local e = {
  bad_checksum = ProtoExpert.new("talvek.expert.bad_checksum", "Bad checksum",
    expert.group.CHECKSUM, expert.severity.ERROR),
  wrong_length = ProtoExpert.new("talvek.expert.wrong_length", "Wrong length",
    expert.group.MALFORMED, expert.severity.ERROR),
  malformed = ProtoExpert.new("talvek.expert.malformed", "Malformed frame",
    expert.group.MALFORMED, expert.severity.ERROR),
  unsolicited = ProtoExpert.new("talvek.expert.unsolicited", "Answer without a request",
    expert.group.SEQUENCE, expert.severity.WARN),
  unanswered = ProtoExpert.new("talvek.expert.unanswered", "Request without an answer",
    expert.group.SEQUENCE, expert.severity.WARN),
  timeout = ProtoExpert.new("talvek.expert.timeout", "Timeout",
    expert.group.SEQUENCE, expert.severity.WARN),
  late = ProtoExpert.new("talvek.expert.late", "Late bytes discarded",
    expert.group.SEQUENCE, expert.severity.WARN),
  resend = ProtoExpert.new("talvek.expert.resend", "Request sent again",
    expert.group.SEQUENCE, expert.severity.NOTE),
  failed = ProtoExpert.new("talvek.expert.failed", "The driver did not take the answer",
    expert.group.RESPONSE_CODE, expert.severity.WARN),
  link_lost = ProtoExpert.new("talvek.expert.link_lost", "Link lost",
    expert.group.SEQUENCE, expert.severity.WARN),
  note = ProtoExpert.new("talvek.expert.note", "Note", expert.group.PROTOCOL, expert.severity.NOTE),
}
talvek.experts = e

local c = {
  version = ProtoField.uint8("talvekcap.version", "Header version", base.DEC),
  header_length = ProtoField.uint8("talvekcap.header_length", "Header length", base.DEC),
  kind = ProtoField.uint8("talvekcap.kind", "Record", base.DEC, REC_KINDS),
  direction = ProtoField.uint8("talvekcap.direction", "Direction", base.DEC, REC_DIRECTIONS),
  framing = ProtoField.uint8("talvekcap.framing", "Framing", base.DEC, REC_FRAMINGS),
  link = ProtoField.uint8("talvekcap.link", "Link", base.DEC, REC_LINKS),
  seq = ProtoField.uint32("talvekcap.seq", "Request number", base.DEC),
  attempt = ProtoField.uint8("talvekcap.attempt", "Attempt (0 = first sending)", base.DEC),
  flags = ProtoField.uint8("talvekcap.flags", "Flags", base.HEX),
  flag_outcome = ProtoField.bool("talvekcap.flags.outcome", "Outcome present", 8, nil, 0x01),
  flag_device = ProtoField.bool("talvekcap.flags.device_side", "Recorded by the device", 8, nil, 0x02),
  flag_resend = ProtoField.bool("talvekcap.flags.resend", "Resend", 8, nil, 0x04),
  expected = ProtoField.int32("talvekcap.expected_length", "Expected answer length", base.DEC),
  outcome = ProtoField.int32("talvekcap.outcome", "Driver outcome", base.DEC),
  outcome_name = ProtoField.string("talvekcap.outcome_name", "Driver outcome name"),
  elapsed = ProtoField.uint32("talvekcap.elapsed_us", "Elapsed (us)", base.DEC),
}
tcap.fields = c
local e_notours = ProtoExpert.new("talvekcap.expert.foreign", "Not a Talvek capture record",
  expert.group.UNDECODED, expert.severity.WARN)
tcap.experts = { e_notours }

talvek.prefs.tcp_port = Pref.uint("TCP port", 5020, "TCP port of the device: requests go to it")

------------------------------------------------------------------------------------------------
-- Pairing state, built on the first pass over the capture and read on every later one.

local state -- conversations by key
local pdus  -- what each dissected frame was paired with, by "frame:index"

local function reset_state()
  state = {}
  pdus = {}
end
reset_state()

local function conversation(key)
  local conv = state[key]
  if not conv then
    conv = { pending = nil, by_seq = {} }
    state[key] = conv
  end
  return conv
end

-- A difference of two frame times, in seconds, rounded to the microsecond: the resolution of
-- the capture files, and more than the floating-point times keep.
local function seconds_to_nstime(d)
  if d < 0 then d = 0 end
  local us = math.floor(d * 1e6 + 0.5)
  local s = math.floor(us / 1e6)
  return NSTime.new(s, (us - s * 1000000) * 1000)
end

------------------------------------------------------------------------------------------------
-- Helpers

local function hexval(b)
  if b >= 0x30 and b <= 0x39 then return b - 0x30 end
  if b >= 0x41 and b <= 0x46 then return b - 0x37 end
  if b >= 0x61 and b <= 0x66 then return b - 0x57 end
  return nil
end

-- The byte of two hex characters at `off`, high digit first; nil when one is not a hex digit.
-- `upper_only`: lower-case digits are refused (checksums are compared character by character).
local function hexbyte(tvb, off, upper_only)
  local hi, lo = tvb(off, 1):uint(), tvb(off + 1, 1):uint()
  if upper_only and (hi >= 0x61 or lo >= 0x61) then return nil end
  local h, l = hexval(hi), hexval(lo)
  if not h or not l then return nil end
  return h * 16 + l
end

-- The characters of a range as text: printable ASCII as it is, any other byte as \xNN.
local function text(range)
  local out = {}
  for i = 0, range:len() - 1 do
    local b = range:range(i, 1):uint()
    out[#out + 1] = (b >= 0x20 and b < 0x7F) and string.char(b) or string.format("\\x%02X", b)
  end
  return table.concat(out)
end

local function sum_bytes(tvb, from, to) -- inclusive
  local s = 0
  for i = from, to do s = s + tvb(i, 1):uint() end
  return s % 256
end

-- Checksum of the ASCII framing: two upper-case hex digits at `off` of the sum of from..to.
local function add_ascii_checksum(tree, tvb, off, from, to)
  local calc = sum_bytes(tvb, from, to)
  local carried = hexbyte(tvb, off, true)
  local good = carried == calc
  local item
  if carried then
    item = tree:add(f.checksum, tvb(off, 2), carried)
  else
    item = tree:add(f.checksum, tvb(off, 2), 0):append_text(" (not two upper-case hex digits: \""
      .. text(tvb(off, 2)) .. "\")")
  end
  tree:add(f.checksum_calc, tvb(off, 2), calc):set_generated()
  tree:add(f.checksum_status, tvb(off, 2), good and 1 or 0):set_generated()
  if not good then
    item:add_proto_expert_info(e.bad_checksum,
      string.format("Bad checksum: carries \"%s\", the frame sums to %02X", text(tvb(off, 2)), calc))
  end
  return good
end

local function word_label(device, addr, value)
  return string.format("%s word %d = 0x%04X (%d)", device or "?", addr, value, value)
end

-- Data characters, four per word (low byte, then high byte), shown at their addresses.
-- Returns false when a character is not a hex digit (the words are then not shown).
local function add_ascii_words(tree, tvb, off, n, device, first_word)
  for j = 0, n - 1 do
    local p = off + 4 * j
    local lo, hi = hexbyte(tvb, p, false), hexbyte(tvb, p + 2, false)
    if not lo or not hi then
      tree:add_proto_expert_info(e.malformed,
        string.format("Data character of word %d is not a hex digit: \"%s\"", j, text(tvb(p, 4))))
      return false
    end
  end
  for j = 0, n - 1 do
    local p = off + 4 * j
    local value = hexbyte(tvb, p + 2, false) * 256 + hexbyte(tvb, p, false)
    local addr = first_word and (first_word + j) or j
    local label = first_word and word_label(device, addr, value)
      or string.format("word %d of the answer = 0x%04X (%d)", j, value, value)
    local w = tree:add(f.word, tvb(p, 4), label)
    if first_word then w:add(f.word_addr, tvb(p, 4), addr):set_generated() end
    w:add(f.word_value, tvb(p, 4), value):set_generated()
  end
  return true
end

------------------------------------------------------------------------------------------------
-- Requests. Each returns a table describing the request, for pairing and for its answer.

local function dissect_ascii_request(tvb, tree)
  local len = tvb:len()
  local req = { framing = "ascii", expected = -1, ok = true }
  tree:add(f.framing, "ascii"):set_generated()
  if len < 5 then
    tree:add_proto_expert_info(e.wrong_length, string.format("Too short for a request: %d bytes", len))
    req.ok = false
    return req
  end
  tree:add(f.stx, tvb(0, 1))
  local cmd = text(tvb(1, 1))
  local op = OPERATION_OF_COMMAND[cmd]
  local cmd_item = tree:add(f.command, tvb(1, 1), cmd)
  if not op then
    cmd_item:add_proto_expert_info(e.malformed, "Unknown command letter")
    req.ok = false
    return req
  end
  req.operation = op
  tree:add(f.operation, op):set_generated()
  local dev = text(tvb(2, 1))
  local dev_item = tree:add(f.device, tvb(2, 1), dev)
  if AREA_OF_DEVICE[dev] then
    tree:add(f.area, tvb(2, 1), AREA_OF_DEVICE[dev])
    req.device = dev
  else
    dev_item:add_proto_expert_info(e.malformed, "Unknown device code")
    req.ok = false
  end

  local want -- a word write's length follows from its count
  if cmd == "r" then want = 14 elseif cmd ~= "w" then want = 16 end
  if want and len ~= want then
    tree:add_proto_expert_info(e.wrong_length,
      string.format("Wrong length: %d bytes, a %s request has %d", len, op, want))
    req.ok = false
    return req
  end
  if len < 14 then
    tree:add_proto_expert_info(e.wrong_length, string.format("Too short: %d bytes", len))
    req.ok = false
    return req
  end

  -- Address field: three byte fields, least significant first.
  local b0, b1, b2 = hexbyte(tvb, 3, false), hexbyte(tvb, 5, false), hexbyte(tvb, 7, false)
  if not (b0 and b1 and b2) then
    tree:add(f.byte_address, tvb(3, 6), 0):append_text(" (not hex: \"" .. text(tvb(3, 6)) .. "\")")
      :add_proto_expert_info(e.malformed, "Address field is not hex")
    req.ok = false
  else
    local byte_addr = b0 + b1 * 256 + b2 * 65536
    tree:add(f.byte_address, tvb(3, 6), byte_addr)
    req.word_address = math.floor(byte_addr / 2)
    local wi = tree:add(f.word_address, tvb(3, 6), req.word_address):set_generated()
    if byte_addr % 2 == 1 then
      wi:add_proto_expert_info(e.note, "Odd byte address: not the start of a word")
    end
  end

  if cmd == "r" or cmd == "w" then
    local bc = hexbyte(tvb, 9, false)
    local n
    if not bc then
      tree:add(f.byte_count, tvb(9, 2), 0):add_proto_expert_info(e.malformed, "Byte count is not hex")
      req.ok = false
    else
      local bci = tree:add(f.byte_count, tvb(9, 2), bc)
      n = math.floor(bc / 2)
      if bc % 2 == 1 then bci:add_proto_expert_info(e.malformed, "Odd byte count"); req.ok = false end
      if cmd == "w" then
        -- The frame's length tells a write of 128 words (byte count 00) from one of none.
        local from_len = (len - 14) / 4
        if bc == 0 and from_len == 128 then n = 128 end
        if from_len ~= n then
          tree:add_proto_expert_info(e.wrong_length,
            string.format("Wrong length: %d bytes, a write of %d words has %d", len, n, 4 * n + 14))
          req.ok = false
          return req
        end
      elseif bc == 0 then
        n = 128
        bci:add_proto_expert_info(e.note, "Byte count 00: a read of 128 words (or of none)")
      end
      req.count = n
      tree:add(f.count, tvb(9, 2), n):set_generated():append_text(" words")
    end
    local cs_off = len - 3
    local words
    if cmd == "w" and req.count then words = tree:add(f.data, tvb(11, 4 * req.count)) end
    req.checksum_ok = add_ascii_checksum(tree, tvb, cs_off, 1, cs_off - 1)
    -- Values only from a frame that checks out: a corrupted one is flagged, not decoded.
    if words and req.ok and req.checksum_ok then
      req.ok = add_ascii_words(words, tvb, 11, req.count, req.device, req.word_address)
    end
    req.expected = (cmd == "r" and req.count) and (4 * req.count + 5) or 5
  else
    -- Bit set / clear: a 16-bit mask, low byte first, with one bit set (set) or one clear (clear).
    local lo, hi = hexbyte(tvb, 9, false), hexbyte(tvb, 11, false)
    if not (lo and hi) then
      tree:add(f.mask, tvb(9, 4), 0):add_proto_expert_info(e.malformed, "Mask is not hex")
      req.ok = false
    else
      local mask = hi * 256 + lo
      local mi = tree:add(f.mask, tvb(9, 4), mask)
      local probe = (cmd == "o") and mask or (0xFFFF - mask)
      local bit
      for b = 0, 15 do
        if probe == 2 ^ b then bit = b end
      end
      if not bit then
        mi:add_proto_expert_info(e.malformed, "The mask does not name exactly one bit")
        req.ok = false
      else
        tree:add(f.bit, tvb(9, 4), bit):set_generated()
        if req.word_address then
          req.bit_address = req.word_address * 16 + bit
          tree:add(f.bit_address, tvb(3, 10), req.bit_address):set_generated()
        end
        req.count = 1
      end
    end
    req.checksum_ok = add_ascii_checksum(tree, tvb, 13, 1, 12)
    req.expected = 5
  end
  tree:add(f.etx, tvb(len - 1, 1))
  if req.checksum_ok == false then req.ok = false end
  return req
end

local function dissect_binary_request(tvb, tree)
  local len = tvb:len()
  local req = { framing = "binary", expected = -1, ok = true }
  tree:add(f.framing, "binary"):set_generated()
  if len < 22 then
    tree:add_proto_expert_info(e.wrong_length,
      string.format("Wrong length: %d bytes, a binary request has at least 22", len))
    req.ok = false
    return req
  end
  local calc = sum_bytes(tvb, 0, len - 2)
  local carried = tvb(len - 1, 1):uint()
  req.checksum_ok = carried == calc
  local lb = tvb(0, 1):uint()
  local lbi = tree:add(f.bin_length, tvb(0, 1))
  tree:add(f.length, len):set_generated()
  tree:add(f.bin_owner, tvb(1, 1))
  local dir = tvb(2, 1):uint()
  local diri = tree:add(f.bin_write, tvb(2, 1))
  tree:add(f.bin_reqkind, tvb(3, 1))
  tree:add(f.station, tvb(4, 1))
  req.station = tvb(4, 1):uint()
  local regtype = tvb(5, 2):uint()
  local rti = tree:add(f.regtype, tvb(5, 2))
  local dev = DEVICE_OF_TYPE[regtype]
  if dev then
    tree:add(f.device, tvb(5, 2), dev):set_generated()
    tree:add(f.area, tvb(5, 2), AREA_OF_DEVICE[dev]):set_generated()
    req.device = dev
  else
    rti:add_proto_expert_info(e.note, "Register type without a device area")
  end
  local addr = tvb(7, 4):uint()
  tree:add(f.bin_address, tvb(7, 4))
  local count = tvb(11, 2):uint()
  req.count = count
  tree:add(f.bin_aux_a, tvb(13, 4))
  tree:add(f.bin_aux_b, tvb(17, 4))
  local d = len - 22
  if dir == 0 then
    req.operation = "read"
    tree:add(f.operation, "read"):set_generated()
    req.word_address = addr
    tree:add(f.word_address, tvb(7, 4), addr):set_generated()
    tree:add(f.count, tvb(11, 2), count):append_text(" words")
    if len ~= 22 then
      tree:add_proto_expert_info(e.wrong_length, string.format("Wrong length: %d bytes, a binary read has 22", len))
      req.ok = false
    end
    req.expected = 4 * count + 5
  elseif dir == 1 then
    local bits = regtype <= 7
    req.operation = bits and "bit write" or "word write"
    tree:add(f.operation, req.operation):set_generated()
    local want = bits and count or 2 * count
    tree:add(f.count, tvb(11, 2), count):append_text(bits and " bits" or " words")
    if bits then
      req.bit_address = addr
      tree:add(f.bit_address, tvb(7, 4), addr):set_generated()
    else
      req.word_address = addr
      tree:add(f.word_address, tvb(7, 4), addr):set_generated()
    end
    if d ~= want then
      tree:add_proto_expert_info(e.wrong_length,
        string.format("Wrong length: %d data bytes, the count asks for %d", d, want))
      req.ok = false
    end
    if d > 0 then
      local data = tree:add(f.data, tvb(21, d))
      if req.ok and req.checksum_ok then
        if bits then
          for i = 0, d - 1 do
            local v = tvb(21 + i, 1):uint()
            local b = data:add(f.bitval, tvb(21 + i, 1),
              string.format("%s bit %d = %d", dev or "?", addr + i, v))
            b:add(f.bitval_addr, tvb(21 + i, 1), addr + i):set_generated()
            b:add(f.bitval_value, tvb(21 + i, 1), v):set_generated()
          end
        else
          for j = 0, math.floor(d / 2) - 1 do
            local p = 21 + 2 * j
            local v = tvb(p, 2):le_uint()
            local w = data:add(f.word, tvb(p, 2), word_label(dev, addr + j, v))
            w:add(f.word_addr, tvb(p, 2), addr + j):set_generated()
            w:add(f.word_value, tvb(p, 2), v):set_generated()
          end
        end
      end
    end
    req.expected = 5
  else
    diri:add_proto_expert_info(e.malformed, "Direction is neither read (0) nor write (1)")
    req.ok = false
  end
  if lb ~= len % 256 then
    lbi:add_proto_expert_info(e.wrong_length,
      string.format("Wrong length: the length byte says %d, the frame has %d bytes", lb, len))
    req.ok = false
  end
  local si = tree:add(f.checksum, tvb(len - 1, 1))
  tree:add(f.checksum_calc, tvb(len - 1, 1), calc):set_generated()
  tree:add(f.checksum_status, tvb(len - 1, 1), req.checksum_ok and 1 or 0):set_generated()
  if not req.checksum_ok then
    si:add_proto_expert_info(e.bad_checksum,
      string.format("Bad sum: carries %02X, the frame sums to %02X", carried, calc))
    req.ok = false
  end
  return req
end

local function request_summary(req)
  local s = req.framing == "binary" and "binary " or ""
  s = s .. (req.operation or "request")
  if req.device then s = s .. " " .. req.device end
  if req.bit_address then
    s = s .. string.format(" bit %d", req.bit_address)
    if req.count and req.count > 1 then s = s .. string.format(" x%d", req.count) end
  elseif req.word_address then
    s = s .. string.format(" word %d", req.word_address)
    if req.count then s = s .. string.format(" x%d", req.count) end
  end
  if not req.ok then s = s .. " [bad]" end
  return s
end

------------------------------------------------------------------------------------------------
-- Answers

-- `req` is the request the answer belongs to (nil when there is none); `expected` the length
-- the recording host waited for (capture files), or -1.
local function dissect_answer(tvb, tree, req, expected)
  local len = tvb:len()
  local ans = { ok = true }
  tree:add(f.length, len):set_generated()
  if req and req.expected and req.expected >= 0 then expected = req.expected end
  if expected and expected >= 0 then tree:add(f.expected_length, expected):set_generated() end
  if len < 5 then
    tree:add_proto_expert_info(e.wrong_length, string.format("Wrong length: %d bytes, an answer has at least 5", len))
    if len > 0 then tree:add(f.data, tvb(0, len)) end
    ans.ok = false
    return ans
  end
  tree:add(f.stx, tvb(0, 1))
  tree:add(f.command, tvb(1, 1), text(tvb(1, 1)))
  local length_ok = not (expected and expected >= 0 and len ~= expected)
  if not length_ok then
    -- Where its checksum and data would be is not known: the bytes are shown as they came.
    tree:add_proto_expert_info(e.wrong_length,
      string.format("Wrong length: %d bytes, the request expects %d", len, expected))
    tree:add(f.data, tvb(2, len - 2)):append_text(" (not decoded: wrong length)")
    tree:add(f.checksum_status, 2):set_generated()
    ans.ok = false
    return ans
  end
  local n = math.floor((len - 5) / 4)
  if (len - 5) % 4 ~= 0 then
    tree:add_proto_expert_info(e.wrong_length,
      string.format("Wrong length: %d bytes, not 5 plus four characters a word", len))
    ans.ok = false
  end
  if len > 5 then
    local data = tree:add(f.data, tvb(2, len - 5))
    if ans.ok then
      -- Held back until the checksum is known to be right: a corrupted answer is flagged, its
      -- characters not shown as values.
      ans.data_tree, ans.words = data, n
    end
  end
  ans.checksum_ok = add_ascii_checksum(tree, tvb, len - 3, 1, len - 4)
  tree:add(f.etx, tvb(len - 1, 1))
  if not ans.checksum_ok then ans.ok = false end
  if ans.ok and ans.data_tree then
    -- The words are put at the request's addresses only when the request itself checked out.
    local first = req and req.ok and req.operation == "read" and req.word_address or nil
    ans.ok = add_ascii_words(ans.data_tree, tvb, 2, n, req and req.device, first)
  end
  ans.words = n
  return ans
end

------------------------------------------------------------------------------------------------
-- Pairing

local function pdu_key(pinfo, index)
  return tostring(pinfo.number) .. ":" .. tostring(index)
end

-- First pass: remembers the request; later passes: finds it again.
local function pair_request(pinfo, key, conv, seq)
  local info = pdus[key]
  if not pinfo.visited and not info then
    info = { frame = pinfo.number, time = pinfo.abs_ts }
    info.previous = conv.pending
    conv.pending = info
    if seq then conv.by_seq[seq] = info end
    pdus[key] = info
  end
  return info
end

local function pair_answer(pinfo, key, conv, seq)
  local info = pdus[key]
  if not pinfo.visited and not info then
    local r
    if seq then r = conv.by_seq[seq] else r = conv.pending end
    if r and r.answer_frame then r = nil end -- answered already: this one has no request
    info = { frame = pinfo.number, time = pinfo.abs_ts, request = r }
    if r then
      r.answer_frame = pinfo.number
      r.answer_time = pinfo.abs_ts
      if conv.pending == r then conv.pending = nil end
    end
    pdus[key] = info
  end
  return info
end

local function show_request_pairing(pinfo, tree, info)
  if not info then return end
  -- In a single pass, the first sign that a request got no answer is the next request; later
  -- passes mark the request itself.
  local prev = info.previous
  if not pinfo.visited and prev and not prev.answer_frame and not prev.timeout_frame then
    tree:add_proto_expert_info(e.unanswered,
      string.format("The request in frame %d got no answer before this one", prev.frame))
  end
  if info.answer_frame then
    tree:add(f.response_in, info.answer_frame):set_generated()
    tree:add(f.response_time, seconds_to_nstime(info.answer_time - info.time)):set_generated()
  end
  if info.timeout_frame then
    tree:add(f.timeout_in, info.timeout_frame):set_generated()
  end
end

local function show_unanswered(pinfo, tree, info)
  -- Known only once the whole capture has been read (a second pass).
  if info and pinfo.visited and not info.answer_frame then
    tree:add(f.unanswered, true):set_generated()
      :add_proto_expert_info(e.unanswered, "Request without an answer")
  end
end

local function show_answer_pairing(tree, info)
  local r = info and info.request
  if r then
    tree:add(f.request_in, r.frame):set_generated()
    tree:add(f.response_time, seconds_to_nstime(info.time - r.time)):set_generated()
  else
    tree:add(f.unsolicited, true):set_generated()
      :add_proto_expert_info(e.unsolicited, "Answer without a request")
  end
  return r and r.req or nil
end

------------------------------------------------------------------------------------------------
-- One frame of either direction

local function is_ascii_request(tvb)
  return tvb:len() >= 2 and tvb(0, 1):uint() == STX and OPERATION_OF_COMMAND[text(tvb(1, 1))] ~= nil
end

-- `info` is the request's pairing record; the request's description is kept in it for the
-- answer's dissection.
local function dissect_request_pdu(tvb, pinfo, tree, info, framing, attempt)
  local sub = tree:add(talvek, tvb(), "Talvek CPU request")
  sub:add(f.message, "request"):set_generated()
  local req
  if framing == "binary" or (framing == nil and not is_ascii_request(tvb)) then
    req = dissect_binary_request(tvb, sub)
  else
    req = dissect_ascii_request(tvb, sub)
  end
  if info and not info.req then info.req = req end
  show_request_pairing(pinfo, sub, info)
  show_unanswered(pinfo, sub, info)
  if attempt and attempt > 0 then
    -- Numbered as the capture header and the trace number it: attempt 1 is the first resend.
    sub:add_proto_expert_info(e.resend, string.format("Sent again (attempt %d)", attempt))
  end
  local summary = request_summary(req)
  sub:append_text(": " .. summary)
  if pinfo.visited and info and not info.answer_frame then summary = summary .. " [no answer]" end
  return "Request " .. summary
end

local function dissect_answer_pdu(tvb, tree, info, expected)
  local sub = tree:add(talvek, tvb(), "Talvek CPU answer")
  sub:add(f.message, "answer"):set_generated()
  local req = show_answer_pairing(sub, info)
  local ans = dissect_answer(tvb, sub, req, expected)
  local s
  if not ans.ok then
    s = "bad"
  elseif req and req.operation == "read" then
    s = string.format(ans.words == 1 and "%d word" or "%d words", ans.words)
  elseif req then
    s = "acknowledged"
  else
    s = string.format("%d bytes", tvb:len())
  end
  if req then s = s .. " to " .. request_summary(req) else s = s .. ", no request" end
  sub:append_text(": " .. s)
  return "Answer " .. s
end

------------------------------------------------------------------------------------------------
-- TCP: requests go to the device's port, answers come from it.
--
-- The byte streams are cut into frames here rather than by TCP's reassembly, because where an
-- answer ends depends on the other direction: an answer cut short (its ETX never sent) ends
-- when the host sends its next request, and belongs to the request before. On the first pass
-- each segment's bytes are appended to its direction's buffer (retransmitted bytes skipped by
-- their sequence numbers) and every complete frame is recorded, paired, under the frame that
-- completed it; every pass then shows the frames recorded for the frame at hand.

-- Length of the request at position i (1-based) of the byte string s, or nil while incomplete.
local function request_length(s, i)
  local avail = #s - i + 1
  if s:byte(i) == STX then
    if avail < 2 then return nil end
    if OPERATION_OF_COMMAND[string.char(s:byte(i + 1))] then
      for k = 1, math.min(avail, MAX_ASCII_REQUEST) - 1 do
        local b = s:byte(i + k)
        if b == ETX then return k + 1 end
        if b == STX then return k end -- the next frame began: this one was cut short
      end
      if avail >= MAX_ASCII_REQUEST then return MAX_ASCII_REQUEST end
      return nil
    end
  end
  if avail < 22 then return nil end
  -- Binary: the length byte holds the length modulo 256; a write's length follows from its count.
  local lb = s:byte(i)
  local l = 22
  if s:byte(i + 2) ~= 0 then
    local regtype = s:byte(i + 5) * 256 + s:byte(i + 6)
    local count = s:byte(i + 11) * 256 + s:byte(i + 12)
    local d = (regtype <= 7) and count or (2 * count)
    if (22 + d) % 256 == lb then l = 22 + d elseif lb >= 22 then l = lb end
  end
  if l > avail then return nil end
  return l
end

-- Length of the answer at position i: up to its ETX, or up to the STX of a next frame.
local function answer_length(s, i)
  local avail = #s - i + 1
  for k = 1, math.min(avail, MAX_ANSWER) - 1 do
    local b = s:byte(i + k)
    if b == ETX then return k + 1 end
    if b == STX then return k end
  end
  if avail >= MAX_ANSWER then return MAX_ANSWER end
  return nil
end

local function to_hex(raw)
  return (raw:gsub(".", function(ch) return string.format("%02X", ch:byte()) end))
end

local tcp_stream = Field.new("tcp.stream")
local tcp_seq = Field.new("tcp.seq")

local tcp_frames = {}  -- frame number -> list of recorded PDUs shown in that frame
local tcp_partial = {} -- frame number -> {off, len}: bytes of a frame that continues later

local function record_pdu(frame, pdu)
  local list = tcp_frames[frame]
  if not list then list = {}; tcp_frames[frame] = list end
  list[#list + 1] = pdu
end

local function pair_tcp_answer(conv, frame, time, r)
  if r and r.answer_frame then r = nil end -- answered already: this one has no request
  local info = { frame = frame, time = time, request = r }
  if r then
    r.answer_frame = frame
    r.answer_time = time
    if conv.pending == r then conv.pending = nil end
  end
  return info
end

-- A new request ends an answer still open: it was cut short, and belongs to the request it
-- began under. It is shown in the frame its last bytes came in.
local function close_cut_answer(conv)
  local open = conv.answers
  if #open.data == 0 then return end
  local cut = { to_device = false, len = #open.data }
  if open.single then cut.off = open.first_off else cut.hex = to_hex(open.data) end
  cut.info = pair_tcp_answer(conv, open.last_frame, open.last_time, open.req)
  record_pdu(open.last_frame, cut)
  tcp_partial[open.last_frame] = nil
  open.data = ""
end

local function feed_tcp(conv, to_device, tvb, pinfo)
  local buf = to_device and conv.requests or conv.answers
  local raw = tvb:raw()
  local seq = tcp_seq()
  local skip = 0
  if seq then
    seq = seq.value
    if buf.next_seq and seq < buf.next_seq then skip = buf.next_seq - seq end
    if skip >= #raw then return end -- a retransmission of bytes already taken
    buf.next_seq = seq + #raw
  end
  raw = raw:sub(skip + 1)
  local carried = #buf.data -- bytes from earlier segments at the buffer's start
  if carried == 0 and not to_device then buf.req = conv.pending end
  buf.data = buf.data .. raw
  local frame, time = pinfo.number, pinfo.abs_ts
  local consumed = 0 -- bytes of this segment taken into frames
  while #buf.data > 0 do
    local l
    if to_device then l = request_length(buf.data, 1) else l = answer_length(buf.data, 1) end
    if not l then break end
    local pdu = { to_device = to_device, len = l }
    if carried == 0 then pdu.off = skip + consumed else pdu.hex = to_hex(buf.data:sub(1, l)) end
    if carried >= l then
      carried = carried - l
    else
      consumed = consumed + (l - carried)
      carried = 0
    end
    if to_device then
      close_cut_answer(conv)
      pdu.info = { frame = frame, time = time, previous = conv.pending }
      conv.pending = pdu.info
    else
      pdu.info = pair_tcp_answer(conv, frame, time, buf.req)
      buf.req = conv.pending -- what follows began under the request outstanding now
    end
    record_pdu(frame, pdu)
    buf.data = buf.data:sub(l + 1)
  end
  if #buf.data > 0 then
    buf.last_frame, buf.last_time = frame, time
    buf.single = carried == 0
    buf.first_off = skip + consumed
    if #raw > consumed then tcp_partial[frame] = { off = skip + consumed, len = #raw - consumed } end
  end
end

function talvek.dissector(tvb, pinfo, tree)
  local to_device = pinfo.dst_port == talvek.prefs.tcp_port
  pinfo.cols.protocol = "TALVEK"
  if not pinfo.visited then
    local stream = tcp_stream()
    local key = "tcp:" .. (stream and tostring(stream.value) or "?")
    local conv = state[key]
    if not conv then
      conv = { requests = { data = "" }, answers = { data = "" }, fed = {} }
      state[key] = conv
    end
    if not conv.fed[pinfo.number] then
      conv.fed[pinfo.number] = true
      feed_tcp(conv, to_device, tvb, pinfo)
    end
  end
  local infos = {}
  for _, pdu in ipairs(tcp_frames[pinfo.number] or {}) do
    local ptvb
    if pdu.off then
      ptvb = tvb(pdu.off, pdu.len):tvb()
    else
      ptvb = ByteArray.new(pdu.hex):tvb("Talvek frame")
    end
    if pdu.to_device then
      infos[#infos + 1] = dissect_request_pdu(ptvb, pinfo, tree, pdu.info, nil, nil)
    else
      infos[#infos + 1] = dissect_answer_pdu(ptvb, tree, pdu.info, -1)
    end
  end
  local part = tcp_partial[pinfo.number]
  if part then
    tree:add(talvek, tvb(part.off, part.len), "Talvek CPU: start of a frame, continued in a later segment")
    infos[#infos + 1] = "[frame continues]"
  end
  if #infos > 0 then pinfo.cols.info = table.concat(infos, "; ") end
  return tvb:len()
end

------------------------------------------------------------------------------------------------
-- Capture records: the header of docs/capture.md, then the bytes.

function tcap.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "TALVEK"
  if tvb:len() < 4 or text(tvb(0, 2)) ~= "TV" or tvb(3, 1):uint() > tvb:len() or tvb(3, 1):uint() < 28 then
    tree:add(tcap, tvb(), "Talvek capture record"):add_proto_expert_info(e_notours)
    return 0
  end
  local hlen = tvb(3, 1):uint()
  local h = tree:add(tcap, tvb(0, hlen), "Talvek capture record")
  h:add(c.version, tvb(2, 1))
  h:add(c.header_length, tvb(3, 1))
  local kind = tvb(4, 1):uint()
  h:add(c.kind, tvb(4, 1))
  h:add(c.direction, tvb(5, 1))
  local framing_code = tvb(6, 1):uint()
  h:add(c.framing, tvb(6, 1))
  h:add(c.link, tvb(7, 1))
  local seq = tvb(8, 4):uint()
  h:add(c.seq, tvb(8, 4))
  local attempt = tvb(12, 1):uint()
  h:add(c.attempt, tvb(12, 1))
  local flags = tvb(13, 1):uint()
  local fl = h:add(c.flags, tvb(13, 1))
  fl:add(c.flag_outcome, tvb(13, 1))
  fl:add(c.flag_device, tvb(13, 1))
  fl:add(c.flag_resend, tvb(13, 1))
  local expected = tvb(16, 4):int()
  h:add(c.expected, tvb(16, 4))
  local outcome
  if flags % 2 == 1 then
    outcome = tvb(20, 4):int()
    h:add(c.outcome, tvb(20, 4)):append_text(" (" .. outcome_name(outcome) .. ")")
    h:add(c.outcome_name, tvb(20, 4), outcome_name(outcome)):set_generated()
  end
  local elapsed = tvb(24, 4):uint()
  h:add(c.elapsed, tvb(24, 4))
  h:append_text(string.format(": %s, request #%d", REC_KINDS[kind] or "unknown", seq))

  local framing = (framing_code == 1 and "ascii") or (framing_code == 2 and "binary") or nil
  local conv = conversation("capture")
  local key = pdu_key(pinfo, 0)
  local body = tvb(hlen):tvb()
  local info
  if kind == 1 then
    info = dissect_request_pdu(body, pinfo, tree, pair_request(pinfo, key, conv, seq), framing, attempt)
    info = string.format("#%d %s", seq, info)
  elseif kind == 2 then
    info = string.format("#%d %s", seq, dissect_answer_pdu(body, tree, pair_answer(pinfo, key, conv, seq), expected))
    if outcome and outcome ~= 1 and outcome ~= 100 then
      h:add_proto_expert_info(e.failed,
        string.format("The driver did not take the answer: %d, %s", outcome, outcome_name(outcome)))
    end
    if outcome then info = info .. string.format(" [%s]", outcome_name(outcome)) end
  elseif kind == 3 then
    local r = conv.by_seq[seq]
    if not pinfo.visited and r and not r.timeout_frame then r.timeout_frame = pinfo.number end
    local sub = tree:add(talvek, tvb(0, hlen), "Talvek CPU timeout")
    sub:add(f.message, "timeout"):set_generated()
    if r then
      sub:add(f.request_in, r.frame):set_generated()
    end
    local text = string.format("No complete answer to request #%d within %.1f ms", seq, elapsed / 1000)
    if r and r.answer_frame and r.answer_frame < pinfo.number then
      text = string.format("Request #%d: the wait ended with an incomplete answer (frame %d) after %.1f ms",
        seq, r.answer_frame, elapsed / 1000)
    end
    sub:add_proto_expert_info(e.timeout, text)
    info = string.format("#%d Timeout after %.1f ms", seq, elapsed / 1000)
    if outcome then info = info .. string.format(" [%s]", outcome_name(outcome)) end
  elseif kind == 4 then
    local r = conv.by_seq[seq]
    local sub = tree:add(talvek, body, "Talvek CPU late bytes")
    sub:add(f.message, "late"):set_generated()
    sub:add(f.length, body:len()):set_generated()
    if body:len() > 0 then sub:add(f.data, body()) end
    if r then sub:add(f.request_in, r.frame):set_generated() end
    sub:add_proto_expert_info(e.late, string.format(
      "%d late bytes after request #%d, %.1f ms after it was sent: discarded, not taken as an answer",
      body:len(), seq, elapsed / 1000))
    info = string.format("#%d Late bytes discarded: %d bytes", seq, body:len())
  elseif kind == 5 or kind == 6 then
    local sub = tree:add(talvek, tvb(0, hlen), kind == 5 and "Talvek CPU link up" or "Talvek CPU link lost")
    sub:add(f.message, kind == 5 and "link up" or "link lost"):set_generated()
    if kind == 6 then sub:add_proto_expert_info(e.link_lost, "The link was lost") end
    info = kind == 5 and "Link up" or "Link lost"
  else
    h:add_proto_expert_info(e_notours, "Unknown record kind")
    info = "unknown record"
  end
  pinfo.cols.info = info
  return tvb:len()
end

------------------------------------------------------------------------------------------------
-- Registration

function talvek.init()
  reset_state()
  tcp_frames, tcp_partial = {}, {}
end

local registered_port
local function register_port()
  local tcp = DissectorTable.get("tcp.port")
  if registered_port then tcp:remove(registered_port, talvek) end
  registered_port = talvek.prefs.tcp_port
  tcp:add(registered_port, talvek)
end
talvek.prefs_changed = register_port
register_port()

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, tcap)
