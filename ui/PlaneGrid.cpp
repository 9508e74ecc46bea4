/*
 * Holds a plane of neuron values as a Qt table model and shows it in a grid whose cells are
 * coloured by value. The model works out each cell's text and colour index when a plane is stored,
 * so painting just looks them up in shared brush tables. Sizing comes first, because it empties
 * the cells and headers; headers and planes then fill that size, and the signals they emit make an
 * attached view repaint. The view adds fixed cell sizes, a corner cell it paints itself through an
 * event filter, and a single double-click signal gathered from cells, headers and corner.
 */
#include "PlaneGrid.h"

#include "HeatColours.h"
#include "NetworkRecord.h"
#include "NumberText.h"

#include <QAbstractButton>
#include <QBrush>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionHeader>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace {

constexpr int kShades = 256;
constexpr std::int16_t kNoShade = -1;

// Entry for the fraction t of the way along a map; t is not NaN.
std::int16_t ShadeAt(double t)
{
    // Written as a negation so that even a NaN would end here instead of reaching the integer
    // conversion below, which is undefined for it.
    if (!(t > 0.0))
        return 0;
    if (t >= 1.0)
        return kShades - 1;
    // Rounds to the nearest entry: t = 0.5 gives 127.5 + 0.5 = 128, the same middle entry that
    // CentredShade uses for a plane of zeros.
    return std::int16_t(t * (kShades - 1) + 0.5);
}

// Halves keep the span finite for bounds near the largest double; a reversed
// range has a negative span and runs the same way from first to last.
std::int16_t RangedShade(double value, double first, double last)
{
    if (std::isnan(value))
        return kNoShade;
    // With first = 5, last = 0 and value = 4 the span is -2.5 and the fraction (2 - 2.5) / -2.5 =
    // 0.2, which is entry 51.
    const double span = last * 0.5 - first * 0.5;
    // Without a usable span there is nothing to divide by, so every number takes the start colour.
    if (!std::isfinite(first) || !std::isfinite(last) || span == 0.0)
        return 0;
    return ShadeAt((value * 0.5 - first * 0.5) / span);
}

// magnitude is finite and not negative; 0 puts every finite value in the middle.
std::int16_t CentredShade(double value, double magnitude)
{
    if (std::isnan(value))
        return kNoShade;
    // The magnitude is taken over finite values, so when it is 0 the values that still compare
    // above or below 0 are infinities; they go to the ends of the map.
    if (magnitude == 0.0)
        return value > 0.0 ? kShades - 1 : value < 0.0 ? 0 : kShades / 2;
    // Maps -magnitude to 0, 0 to 0.5 and +magnitude to 1. With magnitude 4, the value -2 gives
    // 0.25 and so entry 64. Infinities are held at the ends by ShadeAt.
    return ShadeAt(0.5 + 0.5 * (value / magnitude));
}

// Undoes the sRGB transfer curve for a channel of 0 to 255, giving linear light from 0 to 1;
// luminance weights apply to linear light, not to the stored channel values.
double Linear(int channel)
{
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Black text on light backgrounds, white on dark: at a relative luminance of
// 0.179 both give the same contrast ratio, 4.58, and above or below it the
// chosen one gives more.
QColor TextColourOn(QRgb background)
{
    const double luminance = 0.2126 * Linear(qRed(background)) + 0.7152 * Linear(qGreen(background))
                             + 0.0722 * Linear(qBlue(background));
    return luminance > 0.179 ? QColor(Qt::black) : QColor(Qt::white);
}

// The brushes of one map, made once: data() hands out shared copies.
struct ShadeBrushes {
    // Taking the map as a reference to an array of exactly kShades entries makes a table of
    // another length fail to compile, so the loop cannot run past its end.
    explicit ShadeBrushes(const std::uint32_t (&map)[kShades])
    {
        for (int k = 0; k < kShades; ++k) {
            background[k] = QBrush(QColor::fromRgb(map[k]));
            text[k] = QBrush(TextColourOn(map[k]));
        }
    }
    std::array<QBrush, kShades> background;
    std::array<QBrush, kShades> text;
};

// Both tables are built at the first call and live until the program ends, so the returned
// reference stays valid.
const ShadeBrushes &Brushes(PlaneScale::Kind kind)
{
    static const ShadeBrushes sequential(kViridis);
    static const ShadeBrushes diverging(kCoolWarm);
    return kind == PlaneScale::Kind::Centred ? diverging : sequential;
}

} // namespace

PlaneGridModel::PlaneGridModel(QObject *parent) : QAbstractTableModel(parent) {}

// The reset makes attached views discard their indexes and selection and ask for everything again.
// All per-cell vectors must keep the same length, since one index k addresses them all.
void PlaneGridModel::SetSize(int rows, int cols)
{
    beginResetModel();
    rows_ = rows;
    cols_ = cols;
    values_.assign(std::size_t(rows) * std::size_t(cols), 0.0);
    texts_.assign(values_.size(), QString());
    shades_.assign(values_.size(), kNoShade);
    columnHeaders_ = QStringList();
    rowHeaders_ = QStringList();
    for (int c = 0; c < cols; ++c)
        columnHeaders_.append(QString());
    for (int r = 0; r < rows; ++r)
        rowHeaders_.append(QString());
    corner_.clear();
    endResetModel();
}

// Must follow SetSize, which blanks the headers. Lists shorter than the grid are allowed:
// headerData returns nothing for the sections they lack.
void PlaneGridModel::SetHeaders(const QStringList &columnHeaders, const QStringList &rowHeaders,
                                const QString &corner)
{
    columnHeaders_ = columnHeaders;
    rowHeaders_ = rowHeaders;
    corner_ = corner;
    if (cols_ > 0)
        emit headerDataChanged(Qt::Horizontal, 0, cols_ - 1);
    if (rows_ > 0)
        emit headerDataChanged(Qt::Vertical, 0, rows_ - 1);
}

// The plane must have at least rows_ by cols_ values, as no size is checked here. Colouring needs
// a second pass because a centred scale depends on the largest magnitude, known only after every
// value has been read.
void PlaneGridModel::SetPlane(const Plane &plane, const PlaneScale &scale, const QString &unit)
{
    unit_ = unit;
    std::string text;
    double magnitude = 0.0;
    for (int r = 0; r < rows_; ++r) {
        const double *row = plane[r];
        for (int c = 0; c < cols_; ++c) {
            const std::size_t k = Index(r, c);
            values_[k] = row[c];
            // Infinities and NaN are left out, so one infinite value does not press all the finite
            // ones into the middle colour.
            if (std::isfinite(row[c]))
                magnitude = std::max(magnitude, std::fabs(row[c]));
            text.clear();
            AppendFixed(text, row[c], 3);
            texts_[k] = QString::fromLatin1(text.data(), qsizetype(text.size()));
        }
    }

    // Kept together with the shades: the same entry number means a different colour in the other
    // map.
    shadeMap_ = scale.kind;
    for (std::size_t k = 0; k < values_.size(); ++k)
        shades_[k] = scale.kind == PlaneScale::Kind::Centred ? CentredShade(values_[k], magnitude)
                                                              : RangedShade(values_[k], scale.first, scale.last);

    // An empty grid has no first or last cell to name in the signal.
    if (rows_ > 0 && cols_ > 0)
        emit dataChanged(index(0, 0), index(rows_ - 1, cols_ - 1),
                         {Qt::DisplayRole, Qt::BackgroundRole, Qt::ForegroundRole, Qt::ToolTipRole});
}

QString PlaneGridModel::ToolTip(int row, int col) const
{
    std::string text = "Row ";
    AppendInt(text, row + 1);
    text += ", column ";
    AppendInt(text, col + 1);
    text += ": ";
    text += FormatRoundTrip(values_[Index(row, col)]);
    QString tip = QString::fromLatin1(text.data(), qsizetype(text.size()));
    if (!unit_.isEmpty())
        tip += QLatin1Char(' ') + unit_;
    return tip;
}

int PlaneGridModel::rowCount(const QModelIndex &parent) const
{
    // In a table only the invalid root index has children; a cell reports none.
    return parent.isValid() ? 0 : rows_;
}

int PlaneGridModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : cols_;
}

QVariant PlaneGridModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    const std::size_t k = Index(index.row(), index.column());
    switch (role) {
    case Qt::DisplayRole:
        return texts_[k];
    case Qt::BackgroundRole:
        // With no shade the empty result leaves the view to use its own palette colours, for the
        // background here and for the text below.
        if (shades_[k] != kNoShade)
            return Brushes(shadeMap_).background[std::size_t(shades_[k])];
        return {};
    case Qt::ForegroundRole:
        if (shades_[k] != kNoShade)
            return Brushes(shadeMap_).text[std::size_t(shades_[k])];
        return {};
    case Qt::ToolTipRole:
        // The text is empty between SetSize and the next SetPlane, when the stored 0.0 is a filler
        // and not a value to report.
        return texts_[k].isEmpty() ? QVariant() : QVariant(ToolTip(index.row(), index.column()));
    default:
        return {};
    }
}

QVariant PlaneGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || section < 0)
        return {};
    const QStringList &headers = orientation == Qt::Horizontal ? columnHeaders_ : rowHeaders_;
    return section < headers.size() ? QVariant(headers[section]) : QVariant();
}

Qt::ItemFlags PlaneGridModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

PlaneGridView::PlaneGridView(QWidget *parent) : QTableView(parent)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::ContiguousSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setShowGrid(true);
    setWordWrap(false);
    setTabKeyNavigation(false);
    setFocusPolicy(Qt::ClickFocus);   // not a tab stop

    for (QHeaderView *header : {horizontalHeader(), verticalHeader()}) {
        header->setSectionResizeMode(QHeaderView::Fixed);
        // The default minimum depends on style and font; 1 keeps it from exceeding the fixed cell
        // sizes set below.
        header->setMinimumSectionSize(1);
        // Header cells are not selectable: a click on them leaves the
        // selection as it was.
        header->setSectionsClickable(false);
        header->setHighlightSections(false);
        header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    horizontalHeader()->setDefaultSectionSize(kCellWidth);
    verticalHeader()->setDefaultSectionSize(kCellHeight);
    horizontalHeader()->setFixedHeight(kCellHeight);
    verticalHeader()->setFixedWidth(kCellWidth);
    // Signal connected to signal: the section number is dropped, so listeners cannot tell where
    // the double click fell.
    connect(horizontalHeader(), &QHeaderView::sectionDoubleClicked, this, &PlaneGridView::gridDoubleClicked);
    connect(verticalHeader(), &QHeaderView::sectionDoubleClicked, this, &PlaneGridView::gridDoubleClicked);

    // The corner cell carries the corner text; it selects nothing.
    corner_ = findChild<QAbstractButton *>();
    if (corner_)
        corner_->installEventFilter(this);
}

void PlaneGridView::setModel(QAbstractItemModel *newModel)
{
    QTableView::setModel(newModel);
    // The corner cell is no section: it is repainted by hand when the
    // headers change.
    if (newModel && corner_) {
        connect(newModel, &QAbstractItemModel::headerDataChanged, corner_, qOverload<>(&QWidget::update));
        connect(newModel, &QAbstractItemModel::modelReset, corner_, qOverload<>(&QWidget::update));
    }
}

// The base class handles the event first, so the selection is settled before listeners of the
// signal read it.
void PlaneGridView::mouseDoubleClickEvent(QMouseEvent *event)
{
    QTableView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit gridDoubleClicked();
}

QItemSelectionModel::SelectionFlags PlaneGridView::selectionCommand(const QModelIndex &index,
                                                                    const QEvent *event) const
{
    // A press on the empty area beyond the last cell would clear the selection.
    if (!index.isValid() && event
        && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick
            || event->type() == QEvent::MouseMove))
        return QItemSelectionModel::NoUpdate;
    // Keyboard moves, calls without an event and presses on real cells keep the standard
    // behaviour.
    return QTableView::selectionCommand(index, event);
}

// Returning true ends the event here, so the corner button neither paints itself nor reacts to the
// mouse with its usual select-all. Other events go on to the base class.
bool PlaneGridView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == corner_ && corner_) {
        switch (event->type()) {
        case QEvent::Paint: {
            QPainter painter(corner_);
            QStyleOptionHeader option;
            option.initFrom(corner_);
            option.rect = corner_->rect();
            option.position = QStyleOptionHeader::OnlyOneSection;
            option.textAlignment = Qt::AlignLeft | Qt::AlignVCenter;
            // Another kind of model has no corner text; the cell is then drawn blank.
            if (auto *grid = qobject_cast<PlaneGridModel *>(model()))
                option.text = grid->Corner();
            option.state = QStyle::State_Enabled | QStyle::State_Raised;
            style()->drawControl(QStyle::CE_Header, &option, &painter, corner_);
            return true;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            return true;
        case QEvent::MouseButtonDblClick:
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
                emit gridDoubleClicked();
            return true;
        default:
            break;
        }
    }
    return QTableView::eventFilter(watched, event);
}
