/*
 * Gives screen readers a name for labels that carry the "accessibleTitle" property. A factory,
 * installed once in Qt's accessibility, wraps each such label in an interface whose Name is that
 * title followed by the label's current text. For any other object it returns nullptr, so Qt's own
 * interface is used.
 */
#include "ui/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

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
        // A label with no text yet is named by its title alone, with no trailing blank.
        return label->text().isEmpty() ? title : title + QLatin1Char(' ') + label->text();
    }
};

QAccessibleInterface *window_accessibility(const QString &, QObject *object)
{
    if (auto *label = qobject_cast<QLabel *>(object); label && label->property(title_property).isValid())
        return new titled_label(label);
    return nullptr;
}

}  // namespace

void install_accessible_interfaces()
{
    // The static's initializer runs only on the first call, so later calls never install the
    // factory a second time.
    static const bool installed = [] {
        QAccessible::installFactory(window_accessibility);
        return true;
    }();
    Q_UNUSED(installed);
}

}  // namespace pavlune
