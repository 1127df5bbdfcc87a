// The spool store's place in the server-wide start-up: makes the process-wide Store
// with the real collaborators of the other subsystems.
//
// startSpoolStore() takes the writers of the configuration's writer table (their image
// files, and which of them only read), makes the store (image file reservations, scan
// of the spool directory; it throws the store's start-up errors), lets uploads and
// removals pause while some writer slot writes with its buffer below 100 percent, and
// gives the sessions the audio converters (sox, the MP3 decoder, ogg123). Call it once,
// after Config::reload and the writer queues and before the first connection is
// accepted; later calls return the same store.
#pragma once

#include <memory>

#include "spool/Store.h"
#include "spool/TrackConverter.h"

class Config;

Store& startSpoolStore(Config& config);

// The audio converters of the audio subsystem behind the session's converter seam.
// Holds only the configuration it reads; safe from any thread.
class AudioTrackConverters : public TrackConverterFactory {
  public:
    // The decoders' paths and arguments are read from config (which must outlive the
    // object) as each converter starts.
    explicit AudioTrackConverters(const Config& config) : config_(config) {}
    std::unique_ptr<TrackConverter> makeConverter(const String& kind) override;
    bool isCDFormatWAV(const String& path) override;

  private:
    const Config& config_;
};
