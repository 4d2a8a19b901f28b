/*
 * Gives non-editable QComboBox widgets an accessibility interface of their own, through a factory
 * that install() registers once; for editable boxes and other classes the factory returns nullptr.
 * The interface takes its name from the box's accessible name and its value from the current text.
 * It exposes the popup view as its only child, and both of its actions toggle that popup.
 * followChoice and markChoice keep the view's selection model on the current index, so the child
 * reports the chosen entry.
 */
#include "comboboxaccessible.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QItemSelectionModel>

namespace {

QAccessibleInterface *factory(const QString &className, QObject *object)
{
    if (className != QLatin1String("QComboBox") || !object || !object->isWidgetType())
        return nullptr;
    auto *box = static_cast<QComboBox *>(object);
    // Editable boxes get nullptr here, so they keep whatever interface Qt gives them.
    return box->isEditable() ? nullptr : new ComboBoxAccessible(box);
}

} // namespace

ComboBoxAccessible::ComboBoxAccessible(QComboBox *box)
    : QAccessibleWidget(box, QAccessible::ComboBox)
{ }

void ComboBoxAccessible::install()
{
    // The function-local static runs the lambda only on the first call, so the factory is
    // registered once.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed);
}

void ComboBoxAccessible::followChoice(QComboBox *box)
{
    // The box is also the context object, so the connection ends when the box is destroyed.
    QObject::connect(box, &QComboBox::currentIndexChanged, box, [box] { markChoice(box); });
}

void ComboBoxAccessible::markChoice(QComboBox *box)
{
    QItemSelectionModel *selection = box->view()->selectionModel();
    if (!selection)
        return;
    // Built with the box's model column and root index, so it names the item the view shows for
    // currentIndex; a current index of -1 gives an invalid index, and the selection is then
    // cleared.
    const QModelIndex chosen
        = box->model()->index(box->currentIndex(), box->modelColumn(), box->rootModelIndex());
    if (chosen.isValid())
        selection->setCurrentIndex(chosen, QItemSelectionModel::ClearAndSelect);
    else
        selection->clear();
}

QComboBox *ComboBoxAccessible::comboBox() const
{
    return static_cast<QComboBox *>(widget());
}

QString ComboBoxAccessible::text(QAccessible::Text t) const
{
    switch (t) {
    case QAccessible::Name:
        // The label's name; a list without one falls back to the widget's own words.
        if (!comboBox()->accessibleName().isEmpty())
            return comboBox()->accessibleName();
        return QAccessibleWidget::text(t);
    case QAccessible::Value:
        return comboBox()->currentText();
    default:
        return QAccessibleWidget::text(t);
    }
}

int ComboBoxAccessible::childCount() const
{
    return comboBox()->view() ? 1 : 0;
}

QAccessibleInterface *ComboBoxAccessible::child(int index) const
{
    if (index != 0 || !comboBox()->view())
        return nullptr;
    return QAccessible::queryAccessibleInterface(comboBox()->view());
}

int ComboBoxAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    return child && comboBox()->view() && child->object() == comboBox()->view() ? 0 : -1;
}

QStringList ComboBoxAccessible::actionNames() const
{
    return {showMenuAction(), pressAction()};
}

void ComboBoxAccessible::doAction(const QString &actionName)
{
    if (actionName != showMenuAction() && actionName != pressAction())
        return;
    // Both actions toggle: an open popup closes, and a closed one opens.
    if (comboBox()->view()->isVisible())
        comboBox()->hidePopup();
    else
        comboBox()->showPopup();
}
