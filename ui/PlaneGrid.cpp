#include "PlaneGrid.h"

#include "NetworkRecord.h"
#include "NumberText.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionHeader>

#include <string>

PlaneGridModel::PlaneGridModel(QObject *parent) : QAbstractTableModel(parent) {}

void PlaneGridModel::SetSize(int rows, int cols)
{
    beginResetModel();
    rows_ = rows;
    cols_ = cols;
    values_.assign(std::size_t(rows) * std::size_t(cols), 0.0);
    texts_.assign(values_.size(), QString());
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

void PlaneGridModel::SetPlane(const Plane &plane)
{
    std::string text;
    for (int r = 0; r < rows_; ++r) {
        const double *row = plane[r];
        for (int c = 0; c < cols_; ++c) {
            const std::size_t k = Index(r, c);
            values_[k] = row[c];
            text.clear();
            AppendFixed(text, row[c], 3);
            texts_[k] = QString::fromLatin1(text.data(), qsizetype(text.size()));
        }
    }
    if (rows_ > 0 && cols_ > 0)
        emit dataChanged(index(0, 0), index(rows_ - 1, cols_ - 1), {Qt::DisplayRole});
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
    if (!index.isValid() || role != Qt::DisplayRole)
        return {};
    return texts_[Index(index.row(), index.column())];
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
