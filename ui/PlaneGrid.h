#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>
#include <QTableView>

#include <cstdint>
#include <vector>

class Plane;

// How a plane's values are coloured in the grid. A ranged scale runs from
// `first` (the start colour) to `last` (the end colour) on a sequential map,
// whichever of the two is larger; values beyond either end take that end's
// colour. A centred scale is symmetric around 0 over the largest magnitude in
// the plane, found again at every redraw, on a diverging map with 0 in the
// middle. Not-a-number values get no colour of their own.
struct PlaneScale {
    enum class Kind { Ranged, Centred };

    static PlaneScale Ranged(double first, double last) { return {Kind::Ranged, first, last}; }
    static PlaneScale Centred() { return {Kind::Centred, 0.0, 0.0}; }

    Kind kind = Kind::Ranged;
    double first = 0.0;
    double last = 1.0;
};

// The value cells of the plane grid: one value, its text and its colour per
// neuron, and the header texts. Row r, column c of the model is neuron (r, c), which the
// grid shows in grid row r + 1, grid column c + 1 under fixed headers.
class PlaneGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit PlaneGridModel(QObject *parent = nullptr);

    // rows x cols value cells, all empty, with empty headers.
    void SetSize(int rows, int cols);
    void SetHeaders(const QStringList &columnHeaders, const QStringList &rowHeaders, const QString &corner);

    // Copies every value of the plane, its "%0.3f" text and its colour on the
    // scale. The cell's text is black or white, whichever stands out more
    // from its background. `unit` follows the full value in each cell's
    // tooltip ("V"; empty for a plane without a unit).
    void SetPlane(const Plane &plane, const PlaneScale &scale, const QString &unit = QString());

    // A cell's tooltip: "Row 2, column 5: 4.4313725490195965 V", the neuron
    // numbered as the headers number it and the value with every digit
    // ("%.17g"), since a wide value is cut off in its 64-pixel cell.
    QString ToolTip(int row, int col) const;

    double Value(int row, int col) const { return values_[Index(row, col)]; }
    const QString &Text(int row, int col) const { return texts_[Index(row, col)]; }
    QString Corner() const { return corner_; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    std::size_t Index(int row, int col) const { return std::size_t(row) * std::size_t(cols_) + std::size_t(col); }

    int rows_ = 0;
    int cols_ = 0;
    std::vector<double> values_;
    std::vector<QString> texts_;
    std::vector<std::int16_t> shades_;   // entry of the scale's colour map, -1 for none
    PlaneScale::Kind shadeMap_ = PlaneScale::Kind::Ranged;
    QString unit_;
    QStringList columnHeaders_;
    QStringList rowHeaders_;
    QString corner_;
};

// The grid view: fixed 64 x 20 cells, header row and column that stay put
// while scrolling, the corner cell labelled with the model's corner text,
// and one signal for a double click anywhere on the grid (cells, headers,
// corner or empty area). A press outside the value cells keeps the selection.
class PlaneGridView : public QTableView {
    Q_OBJECT
public:
    explicit PlaneGridView(QWidget *parent = nullptr);

    static constexpr int kCellWidth = 64;
    static constexpr int kCellHeight = 20;

    void setModel(QAbstractItemModel *model) override;

signals:
    void gridDoubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index,
                                                         const QEvent *event = nullptr) const override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *corner_ = nullptr;
};
