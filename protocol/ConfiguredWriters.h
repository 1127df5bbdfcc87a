// ConfiguredWriters: the writers of the configuration's writer table (Config::writers,
// config/Device.h) and the writer slot table (scheduling/WriterSlot.h) as the command
// session's WriterServices:
//   - labels, the CD-reading flag and the supported DVD media come from the writer table
//     (labels as WriterQueues::labelOf makes them, so they are the ones the queues match
//     "setWriter" against);
//   - slot views are copies of the real slots (WriterSlot::view);
//   - loading a tray runs cdrecord "dev=" + writer "-load" (getToolPath, so simulation mode
//     runs the dummy), waiting at most 60 seconds;
//   - preparing a device hands the writer's raw device to the service's user
//     (Config::prepareDevice; nothing in simulation mode).
//
// Holds nothing but the configuration reference and reads the writer table without a lock:
// the table changes only during a reload, which runs while no command session is open. Its
// operations may be called from any connection or worker thread at once. config must
// outlive it.
#pragma once

#include "protocol/WriterServices.h"

class Config;

class ConfiguredWriters final : public WriterServices {
  public:
    explicit ConfiguredWriters(Config& config) : config_(config) {}

    std::vector<String> writerLabels() const override;
    bool someWriterCanReadCD() const override;
    String supportedMedia() const override;
    WriterSlot::View slot(int index) const override;
    void loadTray(Server& server, int index) override;
    void prepareDevice(int index, Server& server) override;

  private:
    int count() const;

    Config& config_;
};
