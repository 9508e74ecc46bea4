// Cell colours of the plane grid: one fixed scale per ranged plane, the
// memory plane's scale around 0, readable text on every colour, and a redraw
// of 100 x 100 coloured cells within its time.

#include "ui_main_fixture.hpp"
#include "sanitizer.hpp"

#include "NetworkRecord.h"
#include "PlaneGrid.h"

#include <QBrush>
#include <QColor>
#include <QElapsedTimer>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Well-known entries of the two maps: viridis' ends and middle, and the
// cool-warm map's blue and red ends and its light grey middle.
const QColor kViridisStart(0x44, 0x01, 0x54);
const QColor kViridisMid(0x21, 0x91, 0x8c);
const QColor kViridisEnd(0xfd, 0xe7, 0x25);
const QColor kCoolStart(0x3b, 0x4c, 0xc0);
const QColor kCoolMid(0xdd, 0xdc, 0xdc);
const QColor kCoolEnd(0xb4, 0x04, 0x26);
const QColor kNone;   // no colour of the scale: the view's own

QColor Role(const QAbstractItemModel *model, int row, int col, int role)
{
    const QVariant v = model->data(model->index(row, col), role);
    return v.isValid() ? v.value<QBrush>().color() : QColor();
}

// WCAG 2 relative luminance and contrast ratio.
double Luminance(const QColor &c)
{
    auto lin = [](double x) { return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

double Contrast(const QColor &a, const QColor &b)
{
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Cell {
    double value;
    QColor background;
};

// A ranged plane with its range and six values in a 2 x 3 network.
struct RangedCase {
    const char *name;
    int plane;   // ShownPlane
    double min;
    double max;
    std::vector<Cell> cells;
};

void PrintTo(const RangedCase &c, std::ostream *os) { *os << c.name; }

class RangedPlaneColours : public MainWindowTest, public testing::WithParamInterface<RangedCase> {};

TEST_P(RangedPlaneColours, FollowThePlanesOwnRange)
{
    const RangedCase &c = GetParam();
    ASSERT_TRUE(StartUp(2, 3));
    NetworkRecord &r = Record();
    // The other planes' ranges are far away: a plane coloured on the wrong
    // range shows at once.
    r.ip_MinV = r.op_MinV = r.rq_Min = 100.0;
    r.ip_MaxV = r.op_MaxV = r.rq_Max = 200.0;
    Plane *plane = nullptr;
    switch (c.plane) {
    case 0: r.ip_MinV = c.min; r.ip_MaxV = c.max; plane = &r.InPlane; break;
    case 1: r.op_MinV = c.min; r.op_MaxV = c.max; plane = &r.OutPlane; break;
    default: r.rq_Min = c.min; r.rq_Max = c.max; plane = &r.ReqPlane; break;
    }
    for (std::size_t k = 0; k < c.cells.size(); ++k)
        (*plane)[int(k / 3)][int(k % 3)] = c.cells[k].value;

    main->ShownPlane = c.plane == 0 ? 1 : 0;   // the button makes the change
    switch (c.plane) {
    case 0: main->InputPlaneClick(); break;
    case 1: main->OutputPlaneClick(); break;
    default: main->RequestPlaneClick(); break;
    }

    const QAbstractItemModel *model = main->StateGrid->model();
    for (std::size_t k = 0; k < c.cells.size(); ++k) {
        const int row = int(k / 3), col = int(k % 3);
        const Cell &cell = c.cells[k];
        SCOPED_TRACE(testing::Message() << "value " << cell.value);
        EXPECT_EQ(Role(model, row, col, Qt::BackgroundRole), cell.background);
        const QColor text = Role(model, row, col, Qt::ForegroundRole);
        if (cell.background.isValid()) {
            EXPECT_EQ(text, cell.background == kViridisStart ? QColor(Qt::white) : QColor(Qt::black));
        } else {
            EXPECT_FALSE(text.isValid());
        }
        if (std::isfinite(cell.value)) {
            EXPECT_EQ(main->CellText(row + 1, col + 1), QString::number(cell.value, 'f', 3));
        }
    }
}

const QColor S = kViridisStart, M = kViridisMid, E = kViridisEnd;

INSTANTIATE_TEST_SUITE_P(
    Planes, RangedPlaneColours,
    testing::Values(
        RangedCase{"input", 0, -2.0, 6.0, {{-2.0, S}, {6.0, E}, {2.0, M}, {-3.0, S}, {7.0, E}, {kInf, E}}},
        RangedCase{"output", 1, 0.0, 5.0, {{0.0, S}, {5.0, E}, {2.5, M}, {-1.0, S}, {9.0, E}, {-kInf, S}}},
        RangedCase{"request", 3, 0.0, 10.0, {{0.0, S}, {10.0, E}, {5.0, M}, {-0.5, S}, {11.0, E}, {kNaN, kNone}}},
        RangedCase{"reversed", 3, 10.0, 0.0, {{10.0, S}, {0.0, E}, {5.0, M}, {11.0, S}, {-1.0, E}, {-kInf, E}}},
        RangedCase{"empty", 1, 1.0, 1.0, {{1.0, S}, {0.0, S}, {2.0, S}, {kInf, S}, {-kInf, S}, {kNaN, kNone}}},
        RangedCase{"huge", 0, -1.5e308, 1.5e308, {{-1.5e308, S}, {1.5e308, E}, {0.0, M}, {-1.7e308, S}, {1.7e308, E}, {-kInf, S}}}),
    [](const testing::TestParamInfo<RangedCase> &info) { return std::string(info.param.name); });

// The memory plane has no range: its scale runs from minus to plus the
// largest magnitude shown, so it moves with the values.
TEST_F(MainWindowTest, MemoryPlaneScaleIsCentredOnZeroAndFollowsTheValues)
{
    ASSERT_TRUE(StartUp(2, 2));
    const QAbstractItemModel *model = main->StateGrid->model();
    auto show = [&](double a, double b, double c, double d) {
        Plane &m = Record().MemPlane;
        m[0][0] = a, m[0][1] = b, m[1][0] = c, m[1][1] = d;
        main->MemoryPlaneClick();
    };
    auto colour = [&](int row, int col) { return Role(model, row, col, Qt::BackgroundRole); };

    show(0.0, 0.0, -0.0, 0.0);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(colour(k / 2, k % 2), kCoolMid) << k;
    EXPECT_EQ(Role(model, 0, 0, Qt::ForegroundRole), QColor(Qt::black));

    show(-4.0, 2.0, 4.0, 0.0);
    EXPECT_EQ(colour(0, 0), kCoolStart);
    EXPECT_EQ(colour(1, 0), kCoolEnd);
    EXPECT_EQ(colour(1, 1), kCoolMid);
    const QColor threeQuarters = colour(0, 1);
    EXPECT_NE(threeQuarters, kCoolMid);
    EXPECT_NE(threeQuarters, kCoolEnd);

    // Twice the values: the same colours, 4 now where 2 was.
    show(-8.0, 4.0, 8.0, 0.0);
    EXPECT_EQ(colour(0, 0), kCoolStart);
    EXPECT_EQ(colour(0, 1), threeQuarters);
    EXPECT_EQ(colour(1, 0), kCoolEnd);
    EXPECT_EQ(colour(1, 1), kCoolMid);
    EXPECT_EQ(main->CellText(1, 2), "4.000");

    // Only one sign: the other end stays unused.
    show(0.5, 1.0, 0.25, 0.0);
    EXPECT_EQ(colour(0, 1), kCoolEnd);
    EXPECT_EQ(colour(1, 1), kCoolMid);

    // Infinities take the ends without stretching the scale; NaN takes none.
    show(kNaN, kInf, -kInf, 1.0);
    EXPECT_EQ(colour(0, 0), kNone);
    EXPECT_EQ(colour(0, 1), kCoolEnd);
    EXPECT_EQ(colour(1, 0), kCoolStart);
    EXPECT_EQ(colour(1, 1), kCoolEnd);
}

// Every entry of both maps, reached by values spread evenly over a scale:
// each gets a text colour with a contrast ratio of at least 4.5, and the
// scale uses the whole map.
TEST(PlaneGridColours, TextStaysReadableOnEveryColour)
{
    constexpr int kSteps = 256;
    Plane plane;
    plane.Allocate(1, kSteps);
    PlaneGridModel model;
    model.SetSize(1, kSteps);

    struct Map {
        const char *name;
        PlaneScale scale;
        double from;
        double to;
    };
    for (const Map &map : {Map{"sequential", PlaneScale::Ranged(-3.0, 7.0), -3.0, 7.0},
                           Map{"diverging", PlaneScale::Centred(), -2.0, 2.0}}) {
        SCOPED_TRACE(map.name);
        for (int k = 0; k < kSteps; ++k)
            plane[0][k] = map.from + (map.to - map.from) * k / (kSteps - 1);
        model.SetPlane(plane, map.scale);

        std::set<QRgb> distinct;
        double worst = 100.0;
        for (int k = 0; k < kSteps; ++k) {
            const QColor background = Role(&model, 0, k, Qt::BackgroundRole);
            const QColor text = Role(&model, 0, k, Qt::ForegroundRole);
            ASSERT_TRUE(background.isValid() && text.isValid()) << k;
            EXPECT_TRUE(text == QColor(Qt::black) || text == QColor(Qt::white)) << k;
            const double ratio = Contrast(background, text);
            EXPECT_GE(ratio, 4.5) << "entry " << k << " " << background.name().toStdString();
            // The other text colour never does better.
            const QColor other = text == QColor(Qt::black) ? QColor(Qt::white) : QColor(Qt::black);
            EXPECT_GE(ratio, Contrast(background, other)) << k;
            worst = std::min(worst, ratio);
            distinct.insert(background.rgb());
        }
        std::printf("%s map: %zu colours, lowest text contrast %.2f\n", map.name, distinct.size(), worst);
        EXPECT_GE(distinct.size(), 250u);
    }
}

// A redraw ends every command: with colours it still takes under 20 ms for
// 100 x 100 cells, counting a pass over every cell's colours as the view
// makes when it paints them.
TEST_F(MainWindowTest, ColouredRedrawOfTenThousandCellsTakesUnderTwentyMilliseconds)
{
    ASSERT_TRUE(StartUp(100, 100));
    main->show();
    QTest::qWait(20);
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) {
            Record().OutPlane[i][j] = -1.0 + 0.07 * (i + j);
            Record().MemPlane[i][j] = -1234.5678 + i * 17.125 + j * 0.001;
        }
    const QAbstractItemModel *model = main->StateGrid->model();
    for (const int shown : {1, 2}) {
        main->ShownPlane = shown;
        qint64 best = -1;
        int coloured = 0;
        for (int k = 0; k < 5; ++k) {
            QElapsedTimer clock;
            clock.start();
            main->RedrawPlane();
            coloured = 0;
            for (int i = 0; i < 100; ++i)
                for (int j = 0; j < 100; ++j) {
                    const QModelIndex index = model->index(i, j);
                    coloured += model->data(index, Qt::BackgroundRole).isValid()
                                && model->data(index, Qt::ForegroundRole).isValid();
                }
            const qint64 ns = clock.nsecsElapsed();
            best = best < 0 ? ns : std::min(best, ns);
            QApplication::processEvents();   // the grid paints after the command
        }
        std::printf("RedrawPlane with colours, plane %d, 100 x 100: best of 5 %.2f ms\n", shown, best / 1e6);
        if (!kSanitizer) {
            EXPECT_LT(best, 20'000'000) << "plane " << shown;
        }
        EXPECT_EQ(coloured, 10000);
    }
    EXPECT_EQ(main->CellText(100, 100), "460.906");
    EXPECT_EQ(Role(model, 0, 0, Qt::BackgroundRole), kCoolStart);   // the largest magnitude
    if (kSanitizer)
        GTEST_SKIP() << kTimingUnderSanitizer;
}

} // namespace
