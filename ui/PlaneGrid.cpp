#include "PlaneGrid.h"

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

// Colour maps of 256 entries, 0xRRGGBB, even in perceived lightness steps.
//
// Sequential: viridis (van der Walt and Smith, 2015, released under CC0),
// its 256 published entries rounded to 8 bits. Dark violet to yellow.
constexpr QRgb kViridis[256] = {
    0x440154, 0x440256, 0x450457, 0x450559, 0x46075a, 0x46085c,
    0x460a5d, 0x460b5e, 0x470d60, 0x470e61, 0x471063, 0x471164,
    0x471365, 0x481467, 0x481668, 0x481769, 0x48186a, 0x481a6c,
    0x481b6d, 0x481c6e, 0x481d6f, 0x481f70, 0x482071, 0x482173,
    0x482374, 0x482475, 0x482576, 0x482677, 0x482878, 0x482979,
    0x472a7a, 0x472c7a, 0x472d7b, 0x472e7c, 0x472f7d, 0x46307e,
    0x46327e, 0x46337f, 0x463480, 0x453581, 0x453781, 0x453882,
    0x443983, 0x443a83, 0x443b84, 0x433d84, 0x433e85, 0x423f85,
    0x424086, 0x424186, 0x414287, 0x414487, 0x404588, 0x404688,
    0x3f4788, 0x3f4889, 0x3e4989, 0x3e4a89, 0x3e4c8a, 0x3d4d8a,
    0x3d4e8a, 0x3c4f8a, 0x3c508b, 0x3b518b, 0x3b528b, 0x3a538b,
    0x3a548c, 0x39558c, 0x39568c, 0x38588c, 0x38598c, 0x375a8c,
    0x375b8d, 0x365c8d, 0x365d8d, 0x355e8d, 0x355f8d, 0x34608d,
    0x34618d, 0x33628d, 0x33638d, 0x32648e, 0x32658e, 0x31668e,
    0x31678e, 0x31688e, 0x30698e, 0x306a8e, 0x2f6b8e, 0x2f6c8e,
    0x2e6d8e, 0x2e6e8e, 0x2e6f8e, 0x2d708e, 0x2d718e, 0x2c718e,
    0x2c728e, 0x2c738e, 0x2b748e, 0x2b758e, 0x2a768e, 0x2a778e,
    0x2a788e, 0x29798e, 0x297a8e, 0x297b8e, 0x287c8e, 0x287d8e,
    0x277e8e, 0x277f8e, 0x27808e, 0x26818e, 0x26828e, 0x26828e,
    0x25838e, 0x25848e, 0x25858e, 0x24868e, 0x24878e, 0x23888e,
    0x23898e, 0x238a8d, 0x228b8d, 0x228c8d, 0x228d8d, 0x218e8d,
    0x218f8d, 0x21908d, 0x21918c, 0x20928c, 0x20928c, 0x20938c,
    0x1f948c, 0x1f958b, 0x1f968b, 0x1f978b, 0x1f988b, 0x1f998a,
    0x1f9a8a, 0x1e9b8a, 0x1e9c89, 0x1e9d89, 0x1f9e89, 0x1f9f88,
    0x1fa088, 0x1fa188, 0x1fa187, 0x1fa287, 0x20a386, 0x20a486,
    0x21a585, 0x21a685, 0x22a785, 0x22a884, 0x23a983, 0x24aa83,
    0x25ab82, 0x25ac82, 0x26ad81, 0x27ad81, 0x28ae80, 0x29af7f,
    0x2ab07f, 0x2cb17e, 0x2db27d, 0x2eb37c, 0x2fb47c, 0x31b57b,
    0x32b67a, 0x34b679, 0x35b779, 0x37b878, 0x38b977, 0x3aba76,
    0x3bbb75, 0x3dbc74, 0x3fbc73, 0x40bd72, 0x42be71, 0x44bf70,
    0x46c06f, 0x48c16e, 0x4ac16d, 0x4cc26c, 0x4ec36b, 0x50c46a,
    0x52c569, 0x54c568, 0x56c667, 0x58c765, 0x5ac864, 0x5cc863,
    0x5ec962, 0x60ca60, 0x63cb5f, 0x65cb5e, 0x67cc5c, 0x69cd5b,
    0x6ccd5a, 0x6ece58, 0x70cf57, 0x73d056, 0x75d054, 0x77d153,
    0x7ad151, 0x7cd250, 0x7fd34e, 0x81d34d, 0x84d44b, 0x86d549,
    0x89d548, 0x8bd646, 0x8ed645, 0x90d743, 0x93d741, 0x95d840,
    0x98d83e, 0x9bd93c, 0x9dd93b, 0xa0da39, 0xa2da37, 0xa5db36,
    0xa8db34, 0xaadc32, 0xaddc30, 0xb0dd2f, 0xb2dd2d, 0xb5de2b,
    0xb8de29, 0xbade28, 0xbddf26, 0xc0df25, 0xc2df23, 0xc5e021,
    0xc8e020, 0xcae11f, 0xcde11d, 0xd0e11c, 0xd2e21b, 0xd5e21a,
    0xd8e219, 0xdae319, 0xdde318, 0xdfe318, 0xe2e418, 0xe5e419,
    0xe7e419, 0xeae51a, 0xece51b, 0xefe51c, 0xf1e51d, 0xf4e61e,
    0xf6e620, 0xf8e621, 0xfbe723, 0xfde725,
};

// Diverging: Moreland's cool-warm map ("Diverging Color Maps for Scientific
// Visualization", 2009), from blue (59, 76, 192) through a light grey of
// CIELAB lightness 88 to red (180, 4, 38), interpolated in his Msh space at
// 255 even steps.
constexpr QRgb kCoolWarm[256] = {
    0x3b4cc0, 0x3c4ec2, 0x3d50c3, 0x3e51c5, 0x4053c6, 0x4155c8,
    0x4256c9, 0x4358cb, 0x445acc, 0x455cce, 0x475dcf, 0x485fd1,
    0x4961d2, 0x4a63d3, 0x4b64d5, 0x4d66d6, 0x4e68d7, 0x4f69d9,
    0x506bda, 0x526ddb, 0x536edd, 0x5470de, 0x5572df, 0x5773e0,
    0x5875e1, 0x5977e2, 0x5a78e4, 0x5c7ae5, 0x5d7ce6, 0x5e7de7,
    0x5f7fe8, 0x6180e9, 0x6282ea, 0x6384eb, 0x6585ec, 0x6687ed,
    0x6788ee, 0x698aef, 0x6a8bef, 0x6b8df0, 0x6d8ef1, 0x6e90f2,
    0x6f91f3, 0x7193f3, 0x7294f4, 0x7396f5, 0x7597f6, 0x7699f6,
    0x779af7, 0x799cf8, 0x7a9df8, 0x7c9ff9, 0x7da0f9, 0x7ea1fa,
    0x80a3fa, 0x81a4fb, 0x82a6fb, 0x84a7fc, 0x85a8fc, 0x87aafc,
    0x88abfd, 0x89acfd, 0x8badfd, 0x8caffe, 0x8db0fe, 0x8fb1fe,
    0x90b2fe, 0x92b4fe, 0x93b5ff, 0x94b6ff, 0x96b7ff, 0x97b8ff,
    0x99b9ff, 0x9abbff, 0x9bbcff, 0x9dbdff, 0x9ebeff, 0x9fbfff,
    0xa1c0ff, 0xa2c1ff, 0xa3c2fe, 0xa5c3fe, 0xa6c4fe, 0xa8c5fe,
    0xa9c6fe, 0xaac7fd, 0xacc8fd, 0xadc9fd, 0xaec9fc, 0xb0cafc,
    0xb1cbfc, 0xb2ccfb, 0xb4cdfb, 0xb5cefa, 0xb6cefa, 0xb7cff9,
    0xb9d0f9, 0xbad1f8, 0xbbd1f8, 0xbcd2f7, 0xbed3f6, 0xbfd3f6,
    0xc0d4f5, 0xc1d4f4, 0xc3d5f4, 0xc4d6f3, 0xc5d6f2, 0xc6d7f1,
    0xc8d7f1, 0xc9d8f0, 0xcad8ef, 0xcbd8ee, 0xccd9ed, 0xcdd9ec,
    0xcedaeb, 0xd0daea, 0xd1dae9, 0xd2dbe8, 0xd3dbe7, 0xd4dbe6,
    0xd5dbe5, 0xd6dce4, 0xd7dce3, 0xd8dce2, 0xd9dce1, 0xdadce0,
    0xdbddde, 0xdcdddd, 0xdddcdc, 0xdedcdb, 0xdfdcd9, 0xe1dbd8,
    0xe2dad6, 0xe3dad5, 0xe4d9d3, 0xe5d9d2, 0xe5d8d1, 0xe6d8cf,
    0xe7d7ce, 0xe8d6cc, 0xe9d6cb, 0xead5c9, 0xebd4c8, 0xebd3c6,
    0xecd3c5, 0xedd2c3, 0xeed1c2, 0xeed0c0, 0xefcfbf, 0xefcebd,
    0xf0cebc, 0xf1cdba, 0xf1ccb8, 0xf2cbb7, 0xf2cab5, 0xf3c9b4,
    0xf3c8b2, 0xf4c7b1, 0xf4c6af, 0xf4c5ad, 0xf5c4ac, 0xf5c3aa,
    0xf5c1a9, 0xf6c0a7, 0xf6bfa6, 0xf6bea4, 0xf6bda2, 0xf7bca1,
    0xf7ba9f, 0xf7b99e, 0xf7b89c, 0xf7b79b, 0xf7b599, 0xf7b497,
    0xf7b396, 0xf7b294, 0xf7b093, 0xf7af91, 0xf7ad90, 0xf7ac8e,
    0xf7ab8c, 0xf7a98b, 0xf7a889, 0xf7a688, 0xf6a586, 0xf6a385,
    0xf6a283, 0xf6a081, 0xf59f80, 0xf59d7e, 0xf59c7d, 0xf49a7b,
    0xf4997a, 0xf49778, 0xf39577, 0xf39475, 0xf29274, 0xf29072,
    0xf18f71, 0xf18d6f, 0xf08b6e, 0xf08a6c, 0xef886b, 0xef8669,
    0xee8568, 0xed8366, 0xed8165, 0xec7f63, 0xeb7d62, 0xea7c60,
    0xea7a5f, 0xe9785d, 0xe8765c, 0xe7745a, 0xe67259, 0xe57058,
    0xe56f56, 0xe46d55, 0xe36b53, 0xe26952, 0xe16751, 0xe0654f,
    0xdf634e, 0xde614d, 0xdd5f4b, 0xdc5d4a, 0xdb5b49, 0xda5947,
    0xd85646, 0xd75445, 0xd65243, 0xd55042, 0xd44e41, 0xd34c40,
    0xd1493e, 0xd0473d, 0xcf453c, 0xce433b, 0xcc4039, 0xcb3e38,
    0xca3b37, 0xc83936, 0xc73634, 0xc63433, 0xc43132, 0xc32e31,
    0xc12b30, 0xc0282f, 0xbf252e, 0xbd222c, 0xbc1e2b, 0xba1a2a,
    0xb91629, 0xb71128, 0xb60b27, 0xb40426,
};

constexpr int kShades = 256;
constexpr std::int16_t kNoShade = -1;

// Entry for the fraction t of the way along a map; t is not NaN.
std::int16_t ShadeAt(double t)
{
    if (!(t > 0.0))
        return 0;
    if (t >= 1.0)
        return kShades - 1;
    return std::int16_t(t * (kShades - 1) + 0.5);
}

// Halves keep the span finite for bounds near the largest double; a reversed
// range has a negative span and runs the same way from first to last.
std::int16_t RangedShade(double value, double first, double last)
{
    if (std::isnan(value))
        return kNoShade;
    const double span = last * 0.5 - first * 0.5;
    if (!std::isfinite(first) || !std::isfinite(last) || span == 0.0)
        return 0;
    return ShadeAt((value * 0.5 - first * 0.5) / span);
}

// magnitude is finite and not negative; 0 puts every finite value in the middle.
std::int16_t CentredShade(double value, double magnitude)
{
    if (std::isnan(value))
        return kNoShade;
    if (magnitude == 0.0)
        return value > 0.0 ? kShades - 1 : value < 0.0 ? 0 : kShades / 2;
    return ShadeAt(0.5 + 0.5 * (value / magnitude));
}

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
    explicit ShadeBrushes(const QRgb (&map)[kShades])
    {
        for (int k = 0; k < kShades; ++k) {
            background[k] = QBrush(QColor::fromRgb(map[k]));
            text[k] = QBrush(TextColourOn(map[k]));
        }
    }
    std::array<QBrush, kShades> background;
    std::array<QBrush, kShades> text;
};

const ShadeBrushes &Brushes(PlaneScale::Kind kind)
{
    static const ShadeBrushes sequential(kViridis);
    static const ShadeBrushes diverging(kCoolWarm);
    return kind == PlaneScale::Kind::Centred ? diverging : sequential;
}

} // namespace

PlaneGridModel::PlaneGridModel(QObject *parent) : QAbstractTableModel(parent) {}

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

void PlaneGridModel::SetPlane(const Plane &plane, const PlaneScale &scale)
{
    std::string text;
    double magnitude = 0.0;
    for (int r = 0; r < rows_; ++r) {
        const double *row = plane[r];
        for (int c = 0; c < cols_; ++c) {
            const std::size_t k = Index(r, c);
            values_[k] = row[c];
            if (std::isfinite(row[c]))
                magnitude = std::max(magnitude, std::fabs(row[c]));
            text.clear();
            AppendFixed(text, row[c], 3);
            texts_[k] = QString::fromLatin1(text.data(), qsizetype(text.size()));
        }
    }

    shadeMap_ = scale.kind;
    for (std::size_t k = 0; k < values_.size(); ++k)
        shades_[k] = scale.kind == PlaneScale::Kind::Centred ? CentredShade(values_[k], magnitude)
                                                              : RangedShade(values_[k], scale.first, scale.last);

    if (rows_ > 0 && cols_ > 0)
        emit dataChanged(index(0, 0), index(rows_ - 1, cols_ - 1),
                         {Qt::DisplayRole, Qt::BackgroundRole, Qt::ForegroundRole});
}

int PlaneGridModel::rowCount(const QModelIndex &parent) const
{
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
        if (shades_[k] != kNoShade)
            return Brushes(shadeMap_).background[std::size_t(shades_[k])];
        return {};
    case Qt::ForegroundRole:
        if (shades_[k] != kNoShade)
            return Brushes(shadeMap_).text[std::size_t(shades_[k])];
        return {};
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
    return QTableView::selectionCommand(index, event);
}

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
