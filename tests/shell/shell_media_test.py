#!/usr/bin/env python3
"""Voice notes in the real window: recording and playing back.

Run by ctest (label shell) as
  xvfb-run -a shell_media_test.py <vellmoran_automation> <WebKitWebDriver>
The test window turns on WebKit's simulated capture devices (there is no
sound card here); the product's window never does. WebKit's automation
answers the microphone request itself, so the permission dialog is not
reached from here.
"""
import base64
import io
import math
import struct
import time
import wave

from window_harness import WindowCase, run

# Records for arguments[0] milliseconds from the microphone in the only
# format WebKitGTK records with Debian's GStreamer plugins, and answers the
# recording as a data URL.
RECORD = """
const done = arguments[arguments.length - 1];
if (!MediaRecorder.isTypeSupported('audio/mp4')) return done({err: 'audio/mp4 not supported'});
navigator.mediaDevices.getUserMedia({audio: true}).then(stream => {
  const recorder = new MediaRecorder(stream, {mimeType: 'audio/mp4'});
  const chunks = [];
  recorder.ondataavailable = e => { if (e.data.size) chunks.push(e.data); };
  recorder.onerror = e => done({err: String(e.error)});
  recorder.onstop = () => {
    stream.getTracks().forEach(t => t.stop());
    const reader = new FileReader();
    reader.onload = () => done({mime: recorder.mimeType,
                                device: stream.getAudioTracks()[0].label, url: reader.result});
    reader.readAsDataURL(new Blob(chunks, {type: recorder.mimeType}));
  };
  recorder.start();
  setTimeout(() => recorder.stop(), arguments[0]);
}, e => done({err: e.name}));
"""

# An <audio controls> for the source arguments[0] and a button that starts
# it: playing needs the user's gesture, which the test gives by clicking.
PLAYER = """
document.getElementById('qv-player')?.remove();
document.getElementById('qv-play')?.remove();
const player = document.createElement('audio');
player.id = 'qv-player';
player.controls = true;
window.qvPlayed = [];
if (!window.qvWatchingPolicy) {
  window.qvWatchingPolicy = true;
  document.addEventListener('securitypolicyviolation',
                            e => window.qvPlayed.push('refused by ' + e.effectiveDirective));
}
for (const name of ['playing', 'ended', 'error'])
  player.addEventListener(name, () => window.qvPlayed.push(name));
const button = document.createElement('button');
button.id = 'qv-play';
button.textContent = 'çal';
button.addEventListener('click', () => player.play().catch(e => window.qvPlayed.push(e.name)));
document.body.append(player, button);
player.src = arguments[0] === 'object URL'
    ? URL.createObjectURL(new Blob([Uint8Array.from(atob(arguments[1]), c => c.charCodeAt(0))],
                                   {type: 'audio/wav'}))
    : arguments[1];
"""

PLAYED = """
const p = document.getElementById('qv-player');
const last = window.qvPlayed[window.qvPlayed.length - 1];
return last === 'ended' || last === 'error' || last === 'NotAllowedError'
    || last === 'NotSupportedError'
    ? {events: window.qvPlayed, duration: p.duration, at: p.currentTime} : null;
"""


def tone_wav(seconds=1.0, rate=8000):
    """A 440 Hz tone as 16-bit mono WAV."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                               for i in range(int(seconds * rate))))
    return out.getvalue()


def data_url_bytes(url):
    head, _, body = url.partition(",")
    assert head.endswith(";base64"), head
    return base64.b64decode(body)


class ShellMedia(WindowCase):
    def record(self, ms):
        got = self.wd.run_async(RECORD, ms, timeout=30)
        self.assertNotIn("err", got)
        return got

    def play(self, kind, source):
        self.wd.run(PLAYER, kind, source)
        self.wd.click("#qv-play")
        deadline = time.time() + 15
        while time.time() < deadline:
            end = self.wd.run(PLAYED)
            if end is not None:
                return end
            time.sleep(0.1)
        self.fail(f"{kind}: neither ended nor failed")

    def test_media_recorder_records_audio_mp4_from_the_simulated_microphone(self):
        got = self.record(1500)
        self.assertTrue(got["mime"].startswith("audio/mp4"), got["mime"])
        self.assertTrue(got["url"].startswith("data:audio/mp4"), got["url"][:40])
        self.assertIn("Mock", got["device"])
        recording = data_url_bytes(got["url"])
        # An MP4 file (its first box is ftyp) holding a second and a half of
        # sound, not an empty container.
        self.assertEqual(recording[4:8], b"ftyp")
        self.assertGreater(len(recording), 4000)

    def test_an_audio_element_plays_data_urls_but_no_object_url(self):
        wav = tone_wav(1.0)
        voice = self.record(1500)["url"]
        cases = (
            ("a WAV data URL", "data URL", "data:audio/wav;base64," + base64.b64encode(wav).decode(),
             (0.9, 1.1)),
            # Recorded for 1.5 s by a page timer; a busy machine starts late.
            ("a recorded voice note", "data URL", voice, (0.5, 2.0)),
            # The page's policy lets media come from data: URLs only.
            ("an object URL", "object URL", base64.b64encode(wav).decode(), None),
        )
        for name, kind, source, seconds in cases:
            with self.subTest(name):
                end = self.play(kind, source)
                if seconds is None:
                    self.assertIn("refused by media-src", end["events"])
                    self.assertNotIn("playing", end["events"])
                    self.assertNotIn("ended", end["events"])
                else:
                    self.assertEqual(end["events"], ["playing", "ended"])
                    self.assertGreaterEqual(end["duration"], seconds[0])
                    self.assertLessEqual(end["duration"], seconds[1])
                    self.assertAlmostEqual(end["at"], end["duration"], delta=0.05)


if __name__ == "__main__":
    run()
