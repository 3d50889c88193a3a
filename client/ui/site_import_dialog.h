// Import of saved sites from other clients' files and from the hosts of the
// user's SSH configuration: the kind and the file, a preview with a box to
// tick per site, a question before any site of the same name is replaced.
#pragma once

class QWidget;

namespace wendmark::ui {

// The whole import, modal over `parent`; true when a site was written.
bool ImportSites(QWidget* parent);

}  // namespace wendmark::ui
