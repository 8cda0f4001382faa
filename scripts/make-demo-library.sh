#!/usr/bin/env bash
# Makes a small demo library: short real MP3 and M4A songs made with GStreamer encoders,
# and an iTunes-style "iTunes Music Library.xml" that names them.
# Usage: scripts/make-demo-library.sh OUTDIR
set -euo pipefail
out=${1:?usage: make-demo-library.sh OUTDIR}
mkdir -p "$out/Music"
out=$(cd "$out" && pwd)
xml="$out/iTunes Music Library.xml"
[ -s "$xml" ] && [ "$(grep -c '<key>Track ID</key>' "$xml")" -ge 48 ] && exit 0

# Percent-escapes a file path for a file://localhost URL, byte by byte.
urlpath() {
    local LC_ALL=C s=$1 i c out=""
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case $c in
            [A-Za-z0-9/._~-]) out+=$c ;;
            *) out+=$(printf '%%%02X' "'$c") ;;
        esac
    done
    printf '%s' "$out"
}

xmltext() {
    local s=$1
    s=${s//&/&#38;}
    s=${s//</&#60;}
    s=${s//>/&#62;}
    printf '%s' "$s"
}

# name|artist|album|wave|frequency|seconds|format
songs=(
  "Morning Sine|The Oscillators|Waveforms|sine|440|12|mp3"
  "Square Dance|The Oscillators|Waveforms|square|330|10|m4a"
  "Sawtooth Sunrise|The Oscillators|Waveforms|saw|262|14|mp3"
  "Triangle Tango|The Oscillators|Waveforms|triangle|392|9|m4a"
  "Pink Noise Party|Noise & Friends|Static Nights|pink-noise|0|8|mp3"
  "White Noise Waltz|Noise & Friends|Static Nights|white-noise|0|11|m4a"
  "Red Room|Noise & Friends|Static Nights|red-noise|0|10|mp3"
  "Blue Hour|Noise & Friends|Static Nights|blue-noise|0|13|m4a"
  "Ticking Clock|Metronome Club|Tempo|ticks|880|15|mp3"
  "Café Señorita|Metronome Club|Tempo|sine|523|9|m4a"
  "Größte Freude|Metronome Club|Tempo|triangle|587|12|mp3"
  "Low Hum|Bass Department|Deep Cuts|sine|110|16|m4a"
  "Sub Station|Bass Department|Deep Cuts|square|82|10|mp3"
  "Rumble & Roll|Bass Department|Deep Cuts|saw|98|11|m4a"
  "High Wire|Treble Makers|Up There|sine|1760|8|mp3"
  "Whistle Stop|Treble Makers|Up There|triangle|1320|10|m4a"
  "Piccolo Sky|Treble Makers|Up There|sine|2093|9|mp3"
  "Middle Ground|Treble Makers|Up There|square|659|12|m4a"
  "Sine of the Times|Jazz Generators|Blue Notes|sine|349|14|mp3"
  "Blue in Square|Jazz Generators|Blue Notes|square|311|13|m4a"
  "Saw Swing|Jazz Generators|Blue Notes|saw|233|10|mp3"
  "Late Night Blues|Jazz Generators|Blue Notes|triangle|196|15|m4a"
  "Gaussian Groove|Random Walkers|Probability|gaussian-noise|0|9|mp3"
  "Violet Velvet|Random Walkers|Probability|violet-noise|0|11|m4a"
)

tracks=""
ids=()
id=1000
n=0
for entry in "${songs[@]}"; do
    IFS='|' read -r name artist album wave freq secs fmt <<<"$entry"
    n=$((n + 1))
    id=$((id + 2))
    file="$out/Music/$(printf '%02d' "$n") $name.$fmt"
    buffers=$((secs * 10)) # 4410 samples per buffer at 44.1 kHz: ten buffers a second
    src="audiotestsrc wave=$wave num-buffers=$buffers samplesperbuffer=4410 volume=0.3"
    [ "$freq" != 0 ] && src+=" freq=$freq"
    caps="audio/x-raw,rate=44100,channels=2"
    if [ ! -s "$file" ]; then
        if [ "$fmt" = mp3 ]; then
            gst-launch-1.0 -q $src ! $caps ! audioconvert ! lamemp3enc target=bitrate bitrate=96 \
                ! xingmux ! id3v2mux ! filesink location="$file"
        else
            gst-launch-1.0 -q $src ! $caps ! audioconvert ! avenc_aac ! mp4mux \
                ! filesink location="$file"
        fi
    fi
    kind=$([ "$fmt" = mp3 ] && echo "MPEG audio file" || echo "AAC audio file")
    size=$(stat -c %s "$file")
    tracks+="		<key>$id</key>
		<dict>
			<key>Track ID</key><integer>$id</integer>
			<key>Name</key><string>$(xmltext "$name")</string>
			<key>Artist</key><string>$(xmltext "$artist")</string>
			<key>Album</key><string>$(xmltext "$album")</string>
			<key>Genre</key><string>Demo</string>
			<key>Kind</key><string>$kind</string>
			<key>Size</key><integer>$size</integer>
			<key>Total Time</key><integer>$((secs * 1000))</integer>
			<key>Track Number</key><integer>$n</integer>
			<key>Year</key><integer>2026</integer>
			<key>Date Modified</key><date>2026-12-01T12:00:00Z</date>
			<key>Date Added</key><date>2026-12-01T12:00:00Z</date>
			<key>Bit Rate</key><integer>96</integer>
			<key>Sample Rate</key><integer>44100</integer>
			<key>Persistent ID</key><string>$(printf '%016X' "$id")</string>
			<key>Track Type</key><string>File</string>
			<key>Location</key><string>file://localhost$(urlpath "$file")</string>
			<key>File Folder Count</key><integer>-1</integer>
			<key>Library Folder Count</key><integer>-1</integer>
		</dict>
"
    ids+=("$id")
done

{
    cat <<HEAD
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple Computer//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Major Version</key><integer>1</integer>
	<key>Minor Version</key><integer>1</integer>
	<key>Application Version</key><string>7.0.2</string>
	<key>Features</key><integer>1</integer>
	<key>Music Folder</key><string>file://localhost$(urlpath "$out/Music/")</string>
	<key>Library Persistent ID</key><string>4A0D4E6B5A11C0DE</string>
	<key>Tracks</key>
	<dict>
HEAD
    printf '%s' "$tracks"
    cat <<MID
	</dict>
	<key>Playlists</key>
	<array>
		<dict>
			<key>Name</key><string>Library</string>
			<key>Master</key><true/>
			<key>Playlist ID</key><integer>2000</integer>
			<key>Playlist Persistent ID</key><string>4A0D4E6B5A11C0DF</string>
			<key>All Items</key><true/>
			<key>Playlist Items</key>
			<array>
MID
    for i in "${ids[@]}"; do
        printf '\t\t\t\t<dict>\n\t\t\t\t\t<key>Track ID</key><integer>%s</integer>\n\t\t\t\t</dict>\n' "$i"
    done
    cat <<TAIL
			</array>
		</dict>
	</array>
</dict>
</plist>
TAIL
} >"$xml.tmp"
mv "$xml.tmp" "$xml"
echo "demo library: $xml"
