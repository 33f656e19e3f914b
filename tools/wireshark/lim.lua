-- Wireshark dissector for LIM frames, on TCP device links and on the
-- discovery group (UDP port 2111).
--
-- Install: copy this file into Wireshark's Lua plugin folder (the limlink-tools
-- package puts it into the global one), or load it for one run:
--   tshark -X lua_script:lim.lua -r capture.pcap
--
-- Frames are found as the libraries' receivers find them: by the magic bytes
-- a5 96 ec f5 and a right check word. Bytes that hold no frame are shown as
-- skipped; a header whose check word is wrong (or which claims fewer than 40
-- bytes) is shown and flagged, and the search goes on behind its magic, just
-- as a receiver drops it. On TCP a frame may span segments (it is reassembled)
-- and one segment may hold several frames. TCP links are found by their first
-- frame with a right check word; "Decode As... LIM" or the preference
-- lim.tcp_ports names ports outright.

local HEADER = 40
local MAGIC = 0xF5EC96A5
-- Beyond this a header is taken for noise rather than waited for: no
-- receiver of the libraries holds a frame that large.
local LARGEST = 16 * 1024 * 1024
local LDBCONFIG_SIZE = 328
local GROUP_PORT = 2111

local lim = Proto("lim", "LIM frame")

local type_names = {
    [10] = "keep-alive",
    [11] = "keep-alive reply",
    [100] = "discovery request",
    [101] = "device announcement (limsim)",
    [116] = "configuration (LDBCONFIG)",
    [2001] = "notification: connected",
    [2002] = "notification: receive time-out",
    [2003] = "notification: closing",
    [2004] = "notification: keep-alive answered",
    [2005] = "notification: keep-alive unanswered",
}
local status_names = { [0] = "Bad", [1] = "Good" }

local f = lim.fields
f.magic = ProtoField.uint32("lim.magic", "Magic", base.HEX)
f.fixed_word = ProtoField.uint32("lim.fixed_word", "Fixed word", base.HEX)
f.route = ProtoField.uint32("lim.route", "Route", base.DEC)
f.type = ProtoField.uint32("lim.type", "Type", base.DEC)
f.param0 = ProtoField.uint32("lim.param0", "Parameter 0", base.DEC_HEX)
f.param1 = ProtoField.uint32("lim.param1", "Parameter 1", base.DEC_HEX)
f.param2 = ProtoField.uint32("lim.param2", "Parameter 2", base.DEC_HEX)
f.param3 = ProtoField.uint32("lim.param3", "Parameter 3", base.DEC_HEX)
f.announced_address = ProtoField.ipv4("lim.announced_address", "Announced address")
f.length = ProtoField.uint32("lim.length", "Total length", base.DEC)
f.check_word = ProtoField.uint32("lim.check_word", "Check word", base.HEX)
f.check_status = ProtoField.uint8("lim.check_word.status", "Check word status", base.DEC,
    status_names)
f.check_expected = ProtoField.uint32("lim.check_word.expected", "Expected check word", base.HEX)
f.body = ProtoField.bytes("lim.body", "Body")
f.ldbconfig = ProtoField.bytes("lim.ldbconfig", "LDBCONFIG record")
f.skipped = ProtoField.bytes("lim.skipped", "Bytes outside any frame")

local ex = {
    bad_check = ProtoExpert.new("lim.check_word.bad", "Wrong check word: receivers drop this header",
        expert.group.CHECKSUM, expert.severity.ERROR),
    short = ProtoExpert.new("lim.length.short",
        "Total length below 40: no frame, receivers drop this header",
        expert.group.MALFORMED, expert.severity.ERROR),
    too_long = ProtoExpert.new("lim.length.too_long", "Total length beyond any receiver's buffer",
        expert.group.MALFORMED, expert.severity.WARN),
    truncated = ProtoExpert.new("lim.truncated", "Frame cut short: the datagram ends inside it",
        expert.group.MALFORMED, expert.severity.ERROR),
    skipped = ProtoExpert.new("lim.skipped.bytes", "Bytes outside any frame, skipped by receivers",
        expert.group.PROTOCOL, expert.severity.WARN),
    ldbconfig_size = ProtoExpert.new("lim.ldbconfig.size",
        "A configuration frame carries a record of 328 bytes",
        expert.group.MALFORMED, expert.severity.WARN),
}
lim.experts = { ex.bad_check, ex.short, ex.too_long, ex.truncated, ex.skipped, ex.ldbconfig_size }

lim.prefs.tcp_ports = Pref.range("TCP ports", "", "TCP ports always dissected as LIM", 65535)

-- The XOR of header words 0, 1 and 3 to 8: route (word 2) is rewritten hop by
-- hop and stays outside.
local function check_word(tvb, at)
    local x = 0
    for w = 0, 8 do
        if w ~= 2 then
            x = bit.bxor(x, tvb(at + 4 * w, 4):le_uint())
        end
    end
    return bit.band(x, 0xFFFFFFFF) % 0x100000000
end

local function find_magic(tvb, from)
    local n = tvb:len()
    for i = from, n - 4 do
        if tvb(i, 4):le_uint() == MAGIC then
            return i
        end
    end
    return nil
end

-- Whether the bytes from `at` could still grow into the magic: the first
-- n - at bytes of a5 96 ec f5.
local MAGIC_BYTES = { 0xA5, 0x96, 0xEC, 0xF5 }
local function magic_prefix(tvb, at)
    local n = tvb:len()
    if n - at >= 4 then
        return false
    end
    for i = at, n - 1 do
        if tvb(i, 1):uint() ~= MAGIC_BYTES[i - at + 1] then
            return false
        end
    end
    return true
end

local function type_text(t)
    return type_names[t] or ("type " .. t)
end

-- Adds the frame at `at` (header, and body when `whole`) to the tree.
local function add_frame(tvb, tree, at, whole)
    local total = tvb(at + 32, 4):le_uint()
    local t = tvb(at + 12, 4):le_uint()
    local span = whole and total or HEADER
    local item = tree:add(lim, tvb(at, span))
    item:add_le(f.magic, tvb(at, 4))
    item:add_le(f.fixed_word, tvb(at + 4, 4))
    item:add_le(f.route, tvb(at + 8, 4))
    item:add_le(f.type, tvb(at + 12, 4)):append_text(" (" .. (type_names[t] or "data") .. ")")
    local param0 = item:add_le(f.param0, tvb(at + 16, 4))
    if t == 101 then
        -- An announcement carries the device's address octets in dotted
        -- order, as an IPv4 header does.
        param0:add(f.announced_address, tvb(at + 16, 4))
    end
    item:add_le(f.param1, tvb(at + 20, 4))
    item:add_le(f.param2, tvb(at + 24, 4))
    item:add_le(f.param3, tvb(at + 28, 4))
    local len_item = item:add_le(f.length, tvb(at + 32, 4))
    local check_item = item:add_le(f.check_word, tvb(at + 36, 4))
    local expected = check_word(tvb, at)
    local good = tvb(at + 36, 4):le_uint() == expected
    if good then
        check_item:add(f.check_status, tvb(at + 36, 4), 1):set_generated()
        check_item:append_text(" [right]")
    else
        check_item:add(f.check_status, tvb(at + 36, 4), 0):set_generated()
        check_item:add(f.check_expected, tvb(at + 36, 4), expected):set_generated()
        check_item:append_text(" [wrong]")
        check_item:add_proto_expert_info(ex.bad_check)
    end
    if good and total < HEADER then
        len_item:add_proto_expert_info(ex.short)
    end
    if whole and total > HEADER then
        local body = tvb(at + HEADER, total - HEADER)
        if t == 116 then
            item:add(f.ldbconfig, body)
            if total - HEADER ~= LDBCONFIG_SIZE then
                item:add_proto_expert_info(ex.ldbconfig_size)
            end
        else
            item:add(f.body, body)
        end
    end
    local summary = type_text(t)
    item:append_text(string.format(", %s, %d bytes, route %d%s", summary, total,
        tvb(at + 8, 4):le_uint(), good and "" or ", wrong check word"))
    return item, good, total, summary
end

local function add_skipped(tvb, tree, from, to)
    if to > from then
        tree:add(f.skipped, tvb(from, to - from)):add_proto_expert_info(ex.skipped)
    end
end

-- Walks the bytes as a receiver's scanner does. On TCP (`stream`) it asks
-- for more segments where a header or body goes on beyond the bytes at hand;
-- in a datagram what is cut short stays so.
local function dissect(tvb, pinfo, tree, stream)
    local n = tvb:len()
    local at = 0
    local shown = 0 -- bytes up to here are shown already
    local summaries = {}
    while at < n do
        local i = find_magic(tvb, at)
        if not i then
            -- A partial magic at the very end may be the start of a frame in
            -- the next segment.
            local tail = math.max(at, n - 3)
            while stream and tail < n and not magic_prefix(tvb, tail) do
                tail = tail + 1
            end
            if stream and tail < n then
                add_skipped(tvb, tree, math.max(at, shown), tail)
                pinfo.desegment_offset = tail
                pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                break
            end
            add_skipped(tvb, tree, math.max(at, shown), n)
            at = n
            break
        end
        add_skipped(tvb, tree, math.max(at, shown), i)
        -- What is missing of the header, or of a frame worth waiting for.
        local missing = HEADER - (n - i)
        local total, good
        if missing <= 0 then
            total = tvb(i + 32, 4):le_uint()
            good = tvb(i + 36, 4):le_uint() == check_word(tvb, i)
            missing = 0
            if good and total >= HEADER and total <= LARGEST then
                missing = total - (n - i)
            end
        end
        if missing > 0 then
            if stream then
                pinfo.desegment_offset = i
                pinfo.desegment_len = missing
            else
                local item = (n - i >= HEADER) and add_frame(tvb, tree, i, false) or
                    tree:add(lim, tvb(i, n - i))
                item:add_proto_expert_info(ex.truncated)
                summaries[#summaries + 1] = "cut short"
            end
            break
        end
        if not good or total < HEADER then
            -- Dropped by receivers: they search on behind the magic.
            local _, _, _, summary = add_frame(tvb, tree, i, false)
            summaries[#summaries + 1] = summary .. " (dropped)"
            shown = i + HEADER
            at = i + 4
        elseif total > LARGEST then
            local item = add_frame(tvb, tree, i, false)
            item:add_proto_expert_info(ex.too_long)
            summaries[#summaries + 1] = "oversized header"
            shown = i + HEADER
            at = i + 4
        else
            local _, _, _, summary = add_frame(tvb, tree, i, true)
            summaries[#summaries + 1] = summary
            at = i + total
            shown = at
        end
    end
    if #summaries > 0 then
        pinfo.cols.protocol = "LIM"
        pinfo.cols.info = table.concat(summaries, ", ")
    end
    return n
end

function lim.dissector(tvb, pinfo, tree)
    local stream = pinfo.port_type == 2 -- TCP
    return dissect(tvb, pinfo, tree, stream)
end

-- A TCP payload that holds a whole LIM header with a right check word makes
-- its conversation LIM from then on.
local function heuristic(tvb, pinfo, tree)
    local n = tvb:len()
    local i = find_magic(tvb, 0)
    while i and n - i >= HEADER do
        if tvb(i + 36, 4):le_uint() == check_word(tvb, i) and tvb(i + 32, 4):le_uint() >= HEADER then
            pinfo.conversation = lim
            dissect(tvb, pinfo, tree, true)
            return true
        end
        i = find_magic(tvb, i + 4)
    end
    return false
end

DissectorTable.get("udp.port"):add(GROUP_PORT, lim)
DissectorTable.get("tcp.port"):add_for_decode_as(lim)
lim:register_heuristic("tcp", heuristic)

local registered_ports = nil
function lim.prefs_changed()
    local tcp = DissectorTable.get("tcp.port")
    if registered_ports and registered_ports ~= "" then
        tcp:remove(registered_ports, lim)
    end
    registered_ports = tostring(lim.prefs.tcp_ports)
    if registered_ports ~= "" then
        tcp:add(registered_ports, lim)
    end
end
