// The WAV, MP3 and Ogg Vorbis header readers on a file of the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/AudioInfo.h"
#include "base/Exception.h"
#include "fuzz/FuzzInput.h"

// Puts the input into one scratch file and hands it to the three header readers in turn, each in
// its own try block, so that a refusal by one still lets the next see the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TempTree& tree = fuzzinput::scratch();
    static const std::string names[] = {tree.sub("spool/track.wav"), tree.sub("spool/track.mp3"),
                                        tree.sub("spool/track.ogg")};
    // The size picks the extension: 4 bytes give 4 % 3 = 1, track.mp3.
    const std::string& path = names[size % 3];
    fuzzinput::writeFile(path, fuzzinput::bytes(data, size));
    try {
        WAVInfo wav = readWAVInfo(path.c_str());
        isCDFormat(wav);
        durationSeconds(wav);
    } catch (const Exception&) {
    }
    try {
        durationSeconds(readMP3Info(path.c_str()));
    } catch (const Exception&) {
    }
    try {
        durationSeconds(readOggInfo(path.c_str()));
    } catch (const Exception&) {
    }
    playingTime(path.c_str());
    // Needs three bytes, since data[2] is read.
    if (size >= 3) mpegBitrate(data[0] % 4, data[1] % 5, data[2] % 17);
    return 0;
}
