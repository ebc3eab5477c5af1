#include "recording/screencastportal.h"

#include <QTimer>

// Not written yet: every session fails as if no portal were there.
ScreenCastPortal::ScreenCastPortal(const QDBusConnection& /*bus*/, QObject* parent)
    : QObject(parent)
{
}

ScreenCastPortal::~ScreenCastPortal() = default;

bool ScreenCastPortal::Offered(const QDBusConnection& /*bus*/) { return false; }

void ScreenCastPortal::Open(bool /*bEmbedCursor*/, const QString& /*strRestoreToken*/)
{
    QTimer::singleShot(0, this, [this] { emit failed(NoPortal, QString()); });
}

void ScreenCastPortal::Close() { }

int ScreenCastPortal::TakePipeWireFd() { return -1; }
