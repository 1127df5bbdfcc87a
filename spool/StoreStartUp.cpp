/*
 * Wires the spool store to the audio converters and the writer slots at start-up: startSpoolStore
 * makes the store from the configured writers, then plugs in both, and the store reaches the audio
 * code only through the converter interface.
 */
#include "spool/StoreStartUp.h"

#include "audio/AudioInfo.h"
#include "audio/AudioToWAV.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "scheduling/WriterSlot.h"

namespace {

class AudioTrackConverter : public TrackConverter {
  public:
    explicit AudioTrackConverter(std::unique_ptr<AudioToWAV> converter)
        : converter_(std::move(converter)) {}

    void setInput(InputStream& in) override { converter_->setInput(&in); }
    void addInput(int64_t n) override { converter_->addInput(n); }
    void finish() override { converter_->finish(); }
    int read(const char*& data) override { return static_cast<int>(converter_->read(data)); }
    void writeHeader(int fd) override { converter_->writeHeader(fd); }

  private:
    std::unique_ptr<AudioToWAV> converter_;
};

}  // namespace

std::unique_ptr<TrackConverter> AudioTrackConverters::makeConverter(const String& kind) {
    // A null result means no converter for this kind; it becomes an exception here, so callers
    // never receive null.
    std::unique_ptr<AudioToWAV> converter = AudioToWAV::create(kind.cstr(), config_);
    if (!converter) throw Exception("no audio CD support");
    return std::make_unique<AudioTrackConverter>(std::move(converter));
}

bool AudioTrackConverters::isCDFormatWAV(const String& path) {
    // A file whose WAV header cannot be read counts as not being in CD format, so the caller gets
    // false instead of an exception.
    try {
        return isCDFormat(readWAVInfo(path.cstr()));
    } catch (const Exception&) {
        return false;
    }
}

Store& startSpoolStore(Config& config) {
    std::vector<WriterImage> writers;
    // Bounded by both limits, so a writersFound above kMaxWriters never indexes past the
    // configured slots.
    for (int i = 0; i < config.writersFound && i < Config::kMaxWriters; i++)
        writers.push_back({config.writers[i].imageFile, config.writers[i].isReadOnly()});
    Store& store = Store::startUp(config, std::move(writers));
    // Lives as long as the process, like the store that points at it.
    static AudioTrackConverters converters(config);
    // Must precede any connection's use of the store, which otherwise refuses audio tracks needing
    // conversion.
    store.setConverters(&converters);
    store.setWriterActivity(&WriterSlot::anyWritingWithLowBuffer);
    return store;
}
