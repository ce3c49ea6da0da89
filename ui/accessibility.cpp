#include "ui/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QRadioButton>

namespace pavlune {

namespace {

const char title_property[] = "accessibleTitle";

class titled_label : public QAccessibleWidget {
public:
    explicit titled_label(QLabel *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name)
            return QAccessibleWidget::text(t);
        const auto *label = static_cast<const QLabel *>(object());
        const QString title = label->property(title_property).toString();
        return label->text().isEmpty() ? title : title + QLatin1Char(' ') + label->text();
    }
};

class option_button : public QAccessibleWidget {
public:
    explicit option_button(QRadioButton *button) : QAccessibleWidget(button, QAccessible::RadioButton) {}

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name)
            return QAccessibleWidget::text(t);
        // Its own caption, not the title of the frame it sits in.
        const QString name = button()->accessibleName();
        return name.isEmpty() ? button()->text().remove(QLatin1Char('&')) : name;
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = button()->isChecked();
        return s;
    }

    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &action) override
    {
        if (action == pressAction())
            button()->click();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    QRadioButton *button() const { return static_cast<QRadioButton *>(widget()); }
};

QAccessibleInterface *window_accessibility(const QString &, QObject *object)
{
    if (auto *label = qobject_cast<QLabel *>(object); label && label->property(title_property).isValid())
        return new titled_label(label);
    // Every option, whatever its exclusiveness when first asked about (the
    // form sets it after the initial selection).
    if (auto *button = qobject_cast<QRadioButton *>(object))
        return new option_button(button);
    return nullptr;
}

}  // namespace

void install_accessible_interfaces()
{
    static const bool installed = [] {
        QAccessible::installFactory(window_accessibility);
        return true;
    }();
    Q_UNUSED(installed);
}

}  // namespace pavlune
