/*
 * Exposes KeyReportView to screen readers as a flat table whose children are its cells, numbered
 * row by row, so child i is row i / columns, column i % columns. cellAt and headerCell make cell
 * and column-title interfaces on first request, register them with QAccessible and cache their ids
 * in m_cells and m_headers. The table deletes them in its destructor, and modelChange drops the
 * cells on every change but row insertion. Cells and titles keep only a pointer to the table,
 * re-read view and model on each query, and check isValid first. Selection is by whole rows,
 * through the view's selection model.
 */
#include "keyreportviewaccessible.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QItemSelectionModel>

#include "keyreportview.h"

namespace {

// A part of the table without children of its own: a cell, or a column's title.
class KeyReportPartAccessible : public QAccessibleInterface
{
public:
    KeyReportPartAccessible(KeyReportViewAccessible *table, int column)
        : m_table(table)
        , m_column(column)
    { }

    // No QObject of its own: readers reach a part only through the table, which it names as its
    // parent and whose window it reports.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_table->window(); }
    QAccessibleInterface *parent() const override { return m_table; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    void setText(QAccessible::Text, const QString &) override { }

protected:
    // The table deletes every part it registered, in forgetCells or its destructor.
    KeyReportViewAccessible *m_table;
    int m_column;
};

class KeyReportCellAccessible : public KeyReportPartAccessible, public QAccessibleTableCellInterface
{
public:
    KeyReportCellAccessible(KeyReportViewAccessible *table, int row, int column)
        : KeyReportPartAccessible(table, column)
        , m_row(row)
    { }

    // Checked first by every query, because the view may be gone, or the model may hold fewer rows
    // or columns than when the cell was made.
    bool isValid() const override
    {
        return m_table->view() && m_row < m_table->rowCount() && m_column < m_table->columnCount();
    }
    QAccessible::Role role() const override { return QAccessible::Cell; }

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name || !isValid())
            return {};
        // Only the Name text is given, from the model's display role; every other kind is empty.
        return index().data(Qt::DisplayRole).toString();
    }
    QRect rect() const override
    {
        if (!isValid())
            return {};
        KeyReportView *view = m_table->view();
        const QRect r = view->visualRect(index());
        // visualRect is in viewport coordinates; mapping its top-left to global gives the screen
        // rectangle that readers expect.
        return QRect(view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::State state() const override
    {
        // Selectable and focusable are set even for an invalid cell; the other flags only while
        // the cell still maps to an item.
        QAccessible::State s;
        s.selectable = true;
        s.focusable = true;
        if (!isValid())
            return s;
        KeyReportView *view = m_table->view();
        s.selected = isSelected();
        s.focused = view->hasFocus() && view->currentIndex() == index();
        // A cell scrolled out of the viewport, such as a row below the last visible one, is
        // reported invisible.
        s.invisible = !view->viewport()->rect().intersects(view->visualRect(index()));
        return s;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::TableCellInterface
            ? static_cast<QAccessibleTableCellInterface *>(this)
            : nullptr;
    }

    // Selection is per row, so a cell is selected exactly when its row is.
    bool isSelected() const override { return isValid() && m_table->isRowSelected(m_row); }
    QList<QAccessibleInterface *> columnHeaderCells() const override
    {
        // Taken from the table's cache, so every cell of a column returns the same title object.
        QAccessibleInterface *header = m_table->headerCell(m_column);
        return header ? QList<QAccessibleInterface *> {header} : QList<QAccessibleInterface *> {};
    }
    QList<QAccessibleInterface *> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return m_column; }
    int rowIndex() const override { return m_row; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface *table() const override { return m_table; }

private:
    // Uses the view's root index, the same parent that rowCount and columnCount count under.
    QModelIndex index() const
    {
        KeyReportView *view = m_table->view();
        return view->model()->index(m_row, m_column, view->rootIndex());
    }

    int m_row;
};

// A column's title, as a reader finds it from any of the column's cells.
class KeyReportHeaderAccessible : public KeyReportPartAccessible
{
public:
    using KeyReportPartAccessible::KeyReportPartAccessible;

    bool isValid() const override { return m_table->view() && m_column < m_table->columnCount(); }
    QAccessible::Role role() const override { return QAccessible::ColumnHeader; }
    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name && isValid() ? m_table->columnDescription(m_column)
                                                   : QString();
    }
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QHeaderView *header = m_table->view()->header();
        // Built from the section's position in the header's viewport, its width and the header's
        // full height: a column at x 120 and 80 wide, under a header 24 high, gives (120, 0, 80,
        // 24) before mapping to global.
        const QRect r(header->sectionViewportPosition(m_column), 0, header->sectionSize(m_column),
                      header->height());
        return QRect(header->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::State state() const override { return {}; }
};

QAccessibleInterface *factory(const QString &className, QObject *object)
{
    if (className == QLatin1String("KeyReportView") && object && object->isWidgetType())
        return new KeyReportViewAccessible(static_cast<KeyReportView *>(object));
    return nullptr;
}

} // namespace

KeyReportViewAccessible::KeyReportViewAccessible(KeyReportView *view)
    : QAccessibleWidget(view, QAccessible::Table)
{ }

KeyReportViewAccessible::~KeyReportViewAccessible()
{
    // Cells first, then titles; deleting through QAccessible also removes each id from its
    // registry.
    forgetCells();
    for (const QAccessible::Id id : std::as_const(m_headers))
        QAccessible::deleteAccessibleInterface(id);
}

QAccessibleInterface *KeyReportViewAccessible::headerCell(int column) const
{
    if (column < 0 || column >= columnCount())
        return nullptr;
    if (const auto it = m_headers.constFind(column); it != m_headers.cend())
        return QAccessible::accessibleInterface(*it);
    auto *header
        = new KeyReportHeaderAccessible(const_cast<KeyReportViewAccessible *>(this), column);
    // The id is cached rather than the pointer, and later calls look the interface up through it.
    m_headers.insert(column, QAccessible::registerAccessibleInterface(header));
    return header;
}

void KeyReportViewAccessible::install()
{
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed);
}

KeyReportView *KeyReportViewAccessible::view() const
{
    return static_cast<KeyReportView *>(object());
}

int KeyReportViewAccessible::rowCount() const
{
    // Zero while the view or its model is missing, so childCount is zero and cellAt returns
    // nothing.
    return view() && view()->model() ? view()->model()->rowCount(view()->rootIndex()) : 0;
}

int KeyReportViewAccessible::columnCount() const
{
    return view() && view()->model() ? view()->model()->columnCount(view()->rootIndex()) : 0;
}

int KeyReportViewAccessible::childCount() const
{
    // Every cell is a child: 3 rows of 4 columns give 12 children.
    return rowCount() * columnCount();
}

QAccessibleInterface *KeyReportViewAccessible::child(int index) const
{
    const int columns = columnCount();
    if (index < 0 || columns == 0)
        return nullptr;
    // Row by row: with 4 columns, child 9 is row 2, column 1. cellAt rejects an index past the
    // last row.
    return cellAt(index / columns, index % columns);
}

int KeyReportViewAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    // Only this table's own parts count; a title has no table-cell interface and gives -1.
    if (!child || child->parent() != this)
        return -1;
    auto *cell = const_cast<QAccessibleInterface *>(child)->tableCellInterface();
    return cell ? cell->rowIndex() * columnCount() + cell->columnIndex() : -1;
}

QAccessibleInterface *KeyReportViewAccessible::childAt(int x, int y) const
{
    // Screen coordinates are mapped to the viewport's, where indexAt works.
    const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = view()->indexAt(local);
    return index.isValid() ? cellAt(index.row(), index.column()) : nullptr;
}

QAccessibleInterface *KeyReportViewAccessible::focusChild() const
{
    const QModelIndex current = view()->currentIndex();
    return current.isValid() ? cellAt(current.row(), current.column()) : nullptr;
}

void *KeyReportViewAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TableInterface)
        return static_cast<QAccessibleTableInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessibleInterface *KeyReportViewAccessible::cellAt(int row, int column) const
{
    if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
        return nullptr;
    // The key equals the child index, so child() and cellAt share one cache. The key depends on
    // columnCount, so a change in the column count moves keys, and modelChange then drops the
    // cache.
    const int key = row * columnCount() + column;
    if (const auto it = m_cells.constFind(key); it != m_cells.cend())
        return QAccessible::accessibleInterface(*it);
    auto *cell
        = new KeyReportCellAccessible(const_cast<KeyReportViewAccessible *>(this), row, column);
    m_cells.insert(key, QAccessible::registerAccessibleInterface(cell));
    return cell;
}

QList<int> KeyReportViewAccessible::selectedRows() const
{
    QList<int> rows;
    if (!view()->selectionModel())
        return rows;
    // QItemSelectionModel::selectedRows lists the rows whose every column is selected.
    for (const QModelIndex &index : view()->selectionModel()->selectedRows())
        rows << index.row();
    return rows;
}

int KeyReportViewAccessible::selectedRowCount() const
{
    return static_cast<int>(selectedRows().size());
}

int KeyReportViewAccessible::selectedCellCount() const
{
    // Only whole rows are selected, so each selected row counts all its columns: 2 rows of 4
    // columns give 8.
    return selectedRowCount() * columnCount();
}

QList<QAccessibleInterface *> KeyReportViewAccessible::selectedCells() const
{
    QList<QAccessibleInterface *> cells;
    for (const int row : selectedRows())
        for (int column = 0; column < columnCount(); ++column)
            cells << cellAt(row, column);
    return cells;
}

QString KeyReportViewAccessible::columnDescription(int column) const
{
    return view()->model() ? view()->model()->headerData(column, Qt::Horizontal).toString()
                           : QString();
}

bool KeyReportViewAccessible::isRowSelected(int row) const
{
    return view()->selectionModel()
        && view()->selectionModel()->isRowSelected(row, view()->rootIndex());
}

bool KeyReportViewAccessible::selectRow(int row)
{
    if (row < 0 || row >= rowCount())
        return false;
    // ClearAndSelect with Rows leaves this row as the only selection and moves the current index
    // to its first column.
    view()->selectionModel()->setCurrentIndex(view()->model()->index(row, 0, view()->rootIndex()),
                                              QItemSelectionModel::ClearAndSelect
                                                  | QItemSelectionModel::Rows);
    return true;
}

bool KeyReportViewAccessible::unselectRow(int row)
{
    if (row < 0 || row >= rowCount())
        return false;
    // Deselects the whole row and leaves the current index where it is.
    view()->selectionModel()->select(view()->model()->index(row, 0, view()->rootIndex()),
                                     QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    return true;
}

// Any other change, such as removed rows, a reset or changed columns, can move what a key points
// to. So every cached cell is deleted and made again when next asked for, while the titles are
// kept.
void KeyReportViewAccessible::modelChange(QAccessibleTableModelChangeEvent *event)
{
    // Rows are only ever appended, which leaves the cells made so far where they are.
    if (event->modelChangeType() != QAccessibleTableModelChangeEvent::RowsInserted)
        forgetCells();
}

void KeyReportViewAccessible::forgetCells()
{
    for (const QAccessible::Id id : std::as_const(m_cells))
        QAccessible::deleteAccessibleInterface(id);
    m_cells.clear();
}
