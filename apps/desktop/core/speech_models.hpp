#pragma once
// Which models of the speech service a run, a sound test or a preview asks for. The service retires
// models, so the names are data: the built-in catalog's are the default, and the account server may
// name newer ones in its configuration answer, which then win.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/billing_client.hpp"
#include "pipeline/direction_config.hpp"

namespace vx::desktop {

struct SpeechModels {
    std::string stt;
    std::string tts;

    bool operator==(const SpeechModels&) const = default;
};

// The built-in catalog's names.
SpeechModels catalog_speech_models();

// The server's names where its answer has them, the catalog's for the rest.
SpeechModels speech_models_for(const std::optional<account::ServerConfig>& config);

// Asks the account server for its configuration; an unreachable server keeps the catalog's names
// (the request that needs a model fails on its own then, with its own text).
boost::asio::awaitable<SpeechModels> fetch_speech_models(account::BillingClient client);

// Names the models in every direction of a run.
void use_speech_models(std::vector<pipeline::DirectionConfig>& configs, const SpeechModels& models);

}  // namespace vx::desktop
