/*
 * Sets the application up purely from the context it is given.
 */
#include "app/app.hpp"

namespace vantorell::app {

Status setup_app(framework::App& app, const framework::AppContext& context) {
  return app.setup_from_config(context);
}

}  // namespace vantorell::app
