#include "app/runs/runtime_prepare.hpp"

#include "api/client.hpp"
#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/runs/runtime_authority.hpp"
#include "core/result.hpp"

namespace kovra::app {

std::expected<core::Json, core::ApiError> prepare_runtime_request(const std::shared_ptr<Api>& api,
                                                                  std::string_view request_id,
                                                                  const core::Json& request,
                                                                  const core::CancellationToken& cancel) {
  // The admission checks an empty body: the runtime request is the desktop's own and is not limited
  // like a page's body.
  RequestAdmission admission =
      KOVRA_TRY(register_api_request(api, request_id, kRuntimeRequestTag, core::Json::object()));
  // The run start's own cancel ends the exchange like a cancel of the request id does.
  const core::CancelRegistration forward = cancel.on_cancel([token = admission.cancel] { token.cancel(); });
  if (admission.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());

  // The keys are SecretStrings: wiped when this returns, whichever way.
  const api::RequestKeys keys = KOVRA_TRY(load_request_keys(admission.settings, false, admission.fixture));
  core::Json record =
      KOVRA_TRY(api::exchange_json(admission.client, kRuntimePrepareRoute, request, keys, admission.cancel));
  // A record refused here was the service's answer all the same: the refusal says so.
  if (auto bound = check_runtime_authority(request, record); !bound)
    return std::unexpected(api::answered_refusal(admission.client, std::move(bound.error())));
  return record;
}

}  // namespace kovra::app
