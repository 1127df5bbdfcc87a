// The argument list of a write, from the burn options, the session's tracks and the
// configuration.
#include "drivers/CdrecordDriver.h"
#include "tests/drivers/CdrecordTestSupport.h"

using namespace cdrecordtest;

namespace {

CdrecordWrite image() {
    CdrecordWrite w;
    w.source = CdrecordWrite::Source::kImage;
    w.tracks = {"/spool/s/image.iso"};
    return w;
}

CdrecordWrite audio() {
    CdrecordWrite w;
    w.source = CdrecordWrite::Source::kAudio;
    w.tracks = {"/spool/s/track1.wav", "/spool/s/track2.wav"};
    return w;
}

// Extents are sectors of the image. The image file is set in both modes, but on the fly the list
// ends in "-", so cdrecord reads standard input and the file name does not appear.
CdrecordWrite session(bool onTheFly, int extents) {
    CdrecordWrite w;
    w.source = CdrecordWrite::Source::kSession;
    w.onTheFly = onTheFly;
    w.imageExtents = extents;
    w.imageFile = "/spool/cdimage0.iso";
    return w;
}

template <typename F>
CdrecordWrite with(CdrecordWrite w, F&& change) {
    // The request was taken by value, so the change touches a copy and the table can build each
    // variant in a single expression.
    change(w);
    return w;
}

struct ArgsCase {
    const char* name;
    // Applied in order before the list is built; items not named here keep the configuration's own
    // values.
    std::vector<std::pair<const char*, const char*>> items;  // configuration items
    // The configuration's laser switch. Either this being false or the request's laserOff is
    // enough for -dummy.
    bool laser;
    // Whether the drive can do it. The driveropts word also needs the useBurnFree setting, which
    // is on unless a case turns it off.
    bool driveBurnFree;
    CdrecordWrite request;
    const char* expected;
};

// Each case changes little from the first, so its expected text shows the effect of one choice. A
// grace time of 9 is left out as the default, while 0 is passed on. On the fly, 300 sectors are
// padded by 212 to reach 512; 512 and 600 get no padding, nor does an image file of 300.
const ArgsCase kCases[] = {
    {"ImageWithDefaults",
     {},
     true,
     false,
     image(),
     "-multi -v -data padsize=64s /spool/s/image.iso"},
    {"EveryOptionInOrder",
     {{"cdrecordArgs", " -eject\tfs=8m "}, {"gracetime", "2"}},
     true,
     true,
     with(image(),
          [](CdrecordWrite& w) {
              // Overburning brings in the words of overburnSupportArgs, by default "-dao
              // -overburn". They stand before the driver options, and in the case that also wants
              // track-at-once they take the place of -tao.
              w.overburn = true;
              w.laserOff = true;
              w.speed = 16;
          }),
     "-eject fs=8m -dao -overburn driveropts=burnfree -dummy gracetime=2 -multi speed=16 -v "
     "-data padsize=64s /spool/s/image.iso"},
    {"ClosedDiscHasNoMulti",
     {},
     true,
     false,
     with(image(), [](CdrecordWrite& w) { w.closeDisc = true; }),
     "-v -data padsize=64s /spool/s/image.iso"},
    {"TaoWhenWanted",
     {{"cdrecordWantsTAO", "on"}},
     true,
     false,
     image(),
     "-tao -multi -v -data padsize=64s /spool/s/image.iso"},
    {"NoTaoForDao",
     {{"cdrecordWantsTAO", "on"}},
     true,
     false,
     with(image(), [](CdrecordWrite& w) { w.dao = true; }),
     "-multi -v -data padsize=64s /spool/s/image.iso"},
    {"OverburnReplacesTao",
     {{"cdrecordWantsTAO", "on"}, {"overburnSupportArgs", "-sao -overburn -ignsize"}},
     true,
     false,
     with(image(), [](CdrecordWrite& w) { w.overburn = true; }),
     "-sao -overburn -ignsize -multi -v -data padsize=64s /spool/s/image.iso"},
    {"BurnFreeNeedsTheSetting",
     {{"useBurnFree", "off"}},
     true,
     true,
     image(),
     "-multi -v -data padsize=64s /spool/s/image.iso"},
    {"LaserOffInTheConfiguration",
     {},
     false,
     false,
     image(),
     "-dummy -multi -v -data padsize=64s /spool/s/image.iso"},
    {"GracetimeAtItsDefault",
     {{"gracetime", "9"}},
     true,
     false,
     image(),
     "-multi -v -data padsize=64s /spool/s/image.iso"},
    {"GracetimeZero",
     {{"gracetime", "0"}},
     true,
     false,
     image(),
     "gracetime=0 -multi -v -data padsize=64s /spool/s/image.iso"},
    {"AudioTracks",
     {},
     true,
     false,
     audio(),
     "-multi -v -pad /spool/s/track1.wav /spool/s/track2.wav"},
    {"AudioDaoWithTrackInformation",
     {},
     true,
     false,
     with(audio(),
          [](CdrecordWrite& w) {
              // For audio this adds the word -dao after -pad. For an image the same flag only
              // suppresses -tao and adds no word, as NoTaoForDao shows.
              w.dao = true;
              w.trackInfo = true;
          }),
     "-multi -v -pad -dao -text -useinfo /spool/s/track1.wav /spool/s/track2.wav"},
    {"SmallImageOnTheFlyIsPadded",
     {},
     true,
     false,
     session(true, 300),
     "-multi -v tsize=300s -waiti padsize=212s -data -"},
    {"LargerImageOnTheFly",
     {},
     true,
     false,
     session(true, 600),
     "-multi -v tsize=600s -waiti -data -"},
    {"ImageOf512SectorsOnTheFly",
     {},
     true,
     false,
     session(true, 512),
     "-multi -v tsize=512s -waiti -data -"},
    {"SessionImageFile",
     {},
     true,
     false,
     session(false, 300),
     "-multi -v -data /spool/cdimage0.iso"},
    // A copy reads the master's track as it is: no overburn or track-at-once arguments.
    {"CopyOfTheMastersTrack",
     {{"cdrecordWantsTAO", "on"}, {"gracetime", "3"}},
     true,
     true,
     with(CdrecordWrite{},
          [](CdrecordWrite& w) {
              // The source device is the last word and is read with -isosize, with no -data before
              // it. Speed, dummy mode, grace time and burnfree still apply to a copy.
              w.source = CdrecordWrite::Source::kCopy;
              w.copySource = "/dev/scd1";
              w.overburn = true;
              w.laserOff = true;
              w.speed = 8;
          }),
     "driveropts=burnfree -dummy gracetime=3 -multi speed=8 -v -isosize /dev/scd1"},
};

class CdrecordArgsTest : public DriverFixture, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(CdrecordArgsTest, Write) {
    const ArgsCase& c = GetParam();
    for (const auto& [name, value] : c.items) {
        ConfigItem& item = config->requireItem(name);
        item.setConfiguredFromText(value);
        item.activate();
    }
    // The laser switch is a plain field of the configuration, so it is set directly and not
    // through an item.
    config->laser = c.laser;
    std::string joined;
    // Joining with single spaces also exposes empty words: the blanks and the tab in "
    // -eject\tfs=8m " must split into two words and leave nothing at the ends.
    for (const String& arg : cdrecordWriteArgs(c.request, c.driveBurnFree, *config))
        joined += (joined.empty() ? "" : " ") + arg.str();
    EXPECT_EQ(joined, c.expected);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, CdrecordArgsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
