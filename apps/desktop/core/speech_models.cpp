/*
 * Settles the pair of model names by layering: the catalog fills both, the server's answer
 * replaces what it names, and the result is stamped over the run's direction configurations.
 */
#include "apps/desktop/core/speech_models.hpp"

#include "apps/desktop/model/catalog.hpp"

namespace vx::desktop {

SpeechModels catalog_speech_models() {
    const Catalog& catalog = load_catalog();
    return SpeechModels{catalog.stt_model, catalog.tts_model};
}

SpeechModels speech_models_for(const std::optional<account::ServerConfig>& config) {
    SpeechModels models = catalog_speech_models();
    // Each name is tested separately, so an answer with only one keeps the catalog's other.
    if (config && config->stt_model) models.stt = *config->stt_model;
    if (config && config->tts_model) models.tts = *config->tts_model;
    return models;
}

boost::asio::awaitable<SpeechModels> fetch_speech_models(account::BillingClient client) {
    auto config = co_await account::get_server_config(std::move(client));
    // A failed request becomes nullopt, dropping its error.
    co_return speech_models_for(config ? std::optional(std::move(*config)) : std::nullopt);
}

void use_speech_models(std::vector<pipeline::DirectionConfig>& configs, const SpeechModels& models) {
    for (auto& config : configs) {
        config.stt_model = models.stt;
        config.tts_model = models.tts;
    }
}

}  // namespace vx::desktop
