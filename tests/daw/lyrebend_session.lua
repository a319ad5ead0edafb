-- One half of the Ardour test, run by ardour7-lua (Ardour headless, "None (Dummy)" backend):
--
--   ardour7-lua lyrebend_session.lua create <session dir> <session name> <export dir> <export name> <plug-in uid>
--       new session, a MIDI track with Lyrebend as its instrument, a phrase played live through
--       the virtual keyboard and recorded, exported to <export dir>/<export name>.wav, saved.
--   ardour7-lua lyrebend_session.lua reload <session dir> <session name> <export dir> <export name> <plug-in uid>
--       the saved session loaded again, the recorded phrase exported again, saved again.
--   ardour7-lua lyrebend_session.lua export-at-once <session dir> <session name> <export dir> <export name> <plug-in uid>
--       the saved session loaded again and exported at once, without waiting for the instrument;
--       not saved.
--
-- create and reload wait until the instrument sounds before exporting or saving, as a user does:
-- the plug-in is silent in real time until the instrument it bridges to has loaded.
-- export-at-once does not wait: an export renders offline, and the plug-in waits for its
-- instrument there.
-- The driver (run_ardour_test.py) checks the audio and the saved state; this script only says
-- what it saw. It ends with os.exit, as tearing the Lua session down can crash after the work.

local mode, session_dir, session_name, export_dir, export_name, plugin_uid = arg[1], arg[2], arg[3], arg[4], arg[5], arg[6]

local TRACK_NAME   = "Lyrebend"
local PLUGIN_NAME  = "Lyrebend"
local EXPORT_PRESET = "0b9d5f2a-7c3e-4e8b-8f61-5a2c9d4e3b17"   -- tests/daw/export/lyrebend-test.preset
local SAMPLE_RATE  = 48000
local PHRASE       = { 60, 64, 67, 72 }                           -- C major arpeggio
local TAIL_SECONDS = 1.0                                          -- exported after the last note: the release

local function log (...)
	print ("[lua]", ...)
end

local function fail (message)
	print ("[lua] FAIL: " .. message)
	io.stdout:flush ()
	os.exit (1)
end

local function now_seconds ()
	return ARDOUR.LuaAPI.monotonic_time () / 1e6
end

local function sleep_ms (ms)
	ARDOUR.LuaAPI.usleep (math.floor (ms * 1000))
end

-- Polls until condition() holds; false after timeout_s.
local function await (timeout_s, condition)
	local deadline = now_seconds () + timeout_s
	while not condition () do
		if now_seconds () > deadline then return false end
		sleep_ms (20)
	end
	return true
end

if (mode ~= "create" and mode ~= "reload" and mode ~= "export-at-once") or not plugin_uid then
	fail ("usage: lyrebend_session.lua create|reload|export-at-once <session dir> <session name> <export dir> <export name> <plug-in uid>")
end

--------------------------------------------------------------------------------
-- Engine and session

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
if not backend or AudioEngine:current_backend_name () ~= "Dummy" then
	fail ("the \"None (Dummy)\" audio backend is not available")
end

if mode == "create" then
	create_session (session_dir, session_name, SAMPLE_RATE)
else
	load_session (session_dir, session_name)
end

if not Session then
	fail (mode .. ": no session at " .. session_dir)
end
log ("session", Session:name (), "at", Session:path (), "rate", Session:nominal_sample_rate ())

--------------------------------------------------------------------------------
-- The track and its instrument

local function find_plugin_info ()
	for info in ARDOUR.LuaAPI.list_plugins ():iter () do
		if info.type == ARDOUR.PluginType.VST3 and info.unique_id == plugin_uid then
			return info
		end
	end
	return nil
end

local track
if mode == "create" then
	local info = find_plugin_info ()
	if not info then
		fail ("Ardour lists no VST3 plug-in " .. plugin_uid .. " (scanned? VST3_PATH?)")
	end
	log ("plug-in", info.name, info.unique_id, info.path)

	local midi = ARDOUR.DataType ("midi")
	local audio = ARDOUR.DataType ("audio")
	local tracks = Session:new_midi_track (ARDOUR.ChanCount (midi, 1), ARDOUR.ChanCount (audio, 2), false,
	                                       info, nil, nil, 1, TRACK_NAME,
	                                       ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
	if tracks:size () ~= 1 then
		fail ("could not create the MIDI track")
	end
	track = tracks:front ()
else
	local route = Session:route_by_name (TRACK_NAME)
	if route:isnil () then
		fail ("the reloaded session has no track named " .. TRACK_NAME)
	end
	track = route:to_track ()
end

local instrument = track:the_instrument ()
if instrument:isnil () or instrument:name () ~= PLUGIN_NAME then
	fail ("the track's instrument is not " .. PLUGIN_NAME .. " (an \"unknown plugin\" above: bundle rebuilt since the scan?)")
end
log ("instrument", instrument:name (), "on track", track:name ())

--------------------------------------------------------------------------------
-- Live MIDI: the virtual keyboard port, connected to the track's input

local vkbd_port = Session:engine ():get_port_by_name ("x-virtual-keyboard")
if vkbd_port:isnil () then
	fail ("Ardour has no x-virtual-keyboard port")
end
local vkbd = vkbd_port:to_asyncmidiport ()
track:input ():disconnect_all (nil)
if track:input ():connect (track:input ():nth (0), vkbd:name (), nil) ~= 0 then
	fail ("could not connect the virtual keyboard to the track")
end

local function send_midi (bytes)
	local parser = ARDOUR.RawMidiParser ()
	for _, b in ipairs (bytes) do
		if parser:process_byte (b) then
			vkbd:write (parser:midi_buffer (), parser:buffer_size (), 0)
		end
	end
end

-- The loudest audio channel on the track's meter, in dBFS. The meter's first channels are MIDI
-- (a velocity gauge, 0..1, that moves with MIDI passing through), the audio ones follow.
local function track_audio_level_db ()
	local meter = track:peak_meter ()
	local streams = meter:input_streams ()
	local loudest = -math.huge
	for channel = streams:n_midi (), streams:n_total () - 1 do
		loudest = math.max (loudest, meter:meter_level (channel, ARDOUR.MeterType.MeterPeak))
	end
	return loudest
end

-- Plays a probe note now and then until the track's audio meter moves: the instrument has
-- loaded (the plug-in is silent, -inf, until then).
local function await_instrument_sound (timeout_s)
	local start = now_seconds ()
	local heard = await (timeout_s, function ()
		send_midi ({ 0x90, 69, 100 })
		sleep_ms (150)
		local level = track_audio_level_db ()
		send_midi ({ 0x80, 69, 0 })
		sleep_ms (50)
		return level > -80
	end)
	-- Let the probe's release die away before anything is recorded or exported.
	sleep_ms (500)
	if heard then
		log (string.format ("instrument sounding after %.1f s", now_seconds () - start))
	else
		log (string.format ("instrument still silent after %.0f s", timeout_s))
	end
	return heard
end

-- How long a phase waits for the instrument to sound; lower it to see a failing load fail fast.
local instrument_timeout_s = tonumber (os.getenv ("LYREBEND_DAW_INSTRUMENT_TIMEOUT_S") or "") or 60

--------------------------------------------------------------------------------
-- Recording (create only): the phrase played live into a new MIDI region

local function record_phrase ()
	track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
	Session:maybe_enable_record (false)
	Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
	if not await (10, function () return Session:actively_recording () end) then
		fail ("the transport never started recording")
	end

	sleep_ms (250)
	for _, note in ipairs (PHRASE) do
		send_midi ({ 0x90, note, 100 })
		sleep_ms (400)
		send_midi ({ 0x80, note, 0 })
		sleep_ms (100)
	end
	sleep_ms (250)

	Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	if not await (10, function () return Session:transport_stopped () end) then
		fail ("the transport never stopped")
	end
	Session:disable_record (false, false)
	track:rec_enable_control ():set_value (0, PBD.GroupControlDisposition.NoGroup)

	-- The capture becomes a region once the butler has written it.
	if not await (10, function () return track:playlist ():n_regions () > 0 end) then
		fail ("recording left no region on the track")
	end
end

-- The one MIDI region on the track, and how many notes it holds.
local function recorded_region ()
	local region
	for r in track:playlist ():region_list ():iter () do
		region = r
	end
	if not region then
		fail ("the track has no region")
	end
	local notes = 0
	for _ in ARDOUR.LuaAPI.note_list (region:to_midiregion ():model ()):iter () do
		notes = notes + 1
	end
	return region, notes
end

--------------------------------------------------------------------------------
-- The work

local heard = true
if mode == "create" then
	-- Recorded MIDI does not need the instrument; waiting first keeps the order of a real session.
	heard = await_instrument_sound (instrument_timeout_s)
	record_phrase ()
end

local region, notes = recorded_region ()
local region_start = region:position ():samples ()
local region_end = region_start + region:length ():samples ()
log ("region", region:name (), "samples", region_start, region_end, "notes", notes)
print ("NOTES " .. notes)
if mode == "create" and notes ~= #PHRASE then
	fail (string.format ("played %d notes through the virtual keyboard, the recording holds %d", #PHRASE, notes))
end

if mode == "reload" then
	-- The restored record is applied when the instrument finishes loading: only then is a save
	-- the instrument's own answer rather than the record handed back unchanged.
	heard = await_instrument_sound (instrument_timeout_s)
end

local export = Session:simple_export ()
export:set_folder (export_dir)
export:set_name (export_name)
export:set_range (region_start, region_end + math.floor (TAIL_SECONDS * SAMPLE_RATE))
if not export:set_preset (EXPORT_PRESET) then
	fail ("the export preset " .. EXPORT_PRESET .. " is not installed")
end
if not export:check_outputs () then
	fail ("nothing to export: the master bus has no outputs")
end
if not export:run_export () then
	fail ("the export failed")
end
log ("exported", export_dir .. "/" .. export_name .. ".wav")

if Session:save_state ("", false, false, false, false, false) ~= 0 then
	fail ("saving the session failed")
end
log ("saved", Session:path ())

-- Exported and saved all the same, to leave something to look at.
if not heard then
	fail (string.format ("Lyrebend stayed silent for %d s: the instrument never loaded (AUDIO_COMPONENT_PATH=%s)",
	                     instrument_timeout_s, tostring (os.getenv ("AUDIO_COMPONENT_PATH"))))
end

print ("DONE " .. mode)
io.stdout:flush ()
os.exit (0)
