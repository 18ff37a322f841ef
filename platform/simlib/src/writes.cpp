/* Writes of values: what the engine refuses itself, what the model is asked,
 * and what a taken value sets off (an event, new outputs, the recorded
 * parameters). */
#include "simulator_state.h"

#include <cmath>

#include "number_text.h"

namespace dsdll {

namespace {

bool IsComputed(int32_t kind) {
    return kind == DYMOSIM_KIND_OUTPUT || kind == DYMOSIM_KIND_DERIVATIVE || kind == DYMOSIM_KIND_AUXILIARY;
}

/* Whether a model with an instance takes a new value; *verdict is its
 * answer. Refusals the engine makes itself are logged here, the model's own
 * by the model. */
bool ModelTakesWrite(Simulator& s, int32_t variable, double value, int32_t* verdict) {
    const int32_t kind = s.store.Kind(variable);
    uint8_t& logged = s.logged[variable];
    if (s.life != Life::Running) {
        if (!s.loggedEndedWrite)
            s.log.Line("t=%s: writing %s was refused: the model has ended; further such writes are refused without a "
                       "line here until dsin.txt is loaded again",
                       FormatNumber(s.time).text, s.store.Name(variable));
        s.loggedEndedWrite = true;
        return false;
    }
    if (s.selfAdvancing && kind == DYMOSIM_KIND_STATE) {
        if (!(logged & kLoggedRefusal))
            s.log.Line("t=%s: writing %s was refused: the model advances itself and keeps its states (logged once)",
                       FormatNumber(s.time).text, s.store.Name(variable));
        logged |= kLoggedRefusal;
        return false;
    }
    if (s.model.setValue == nullptr) return true;
    *verdict = s.model.setValue(s.instance, kind, s.store.Slot(variable), value, s.time);
    if (*verdict == DYMOSIM_WRITE_ACCEPTED || *verdict == DYMOSIM_WRITE_NEEDS_EVENT) return true;
    if (*verdict != DYMOSIM_WRITE_REFUSED && !(logged & kLoggedVerdict)) {
        s.log.Line("t=%s: writing %s was refused: the model's setValue answered %d, which means nothing (logged once)",
                   FormatNumber(s.time).text, s.store.Name(variable), *verdict);
        logged |= kLoggedVerdict;
    }
    return false;
}

/* The indicators as they are before this cycle's first write of an input or
 * a state, for the next run to compare. */
void NoteIndicatorsBeforeWrite(Simulator& s, int32_t kind) {
    if (s.indicatorsBeforeWrite || !s.indicatorsAtWrite || s.selfAdvancing || s.life != Life::Running) return;
    if (kind != DYMOSIM_KIND_INPUT && kind != DYMOSIM_KIND_STATE) return;
    s.indicatorsBeforeWrite = s.model.eventIndicators(s.instance, s.time, s.store.Values(DYMOSIM_KIND_STATE),
                                                      s.store.Values(DYMOSIM_KIND_INPUT),
                                                      s.store.Values(DYMOSIM_KIND_PARAMETER),
                                                      s.indicatorsAtWrite.get()) == DYMOSIM_MODEL_OK;
}

}  // namespace

int32_t WriteValue(Simulator* s, int32_t kind, int32_t slot, double value) {
    if (s == nullptr) return DYMOSIM_REFUSED;
    VariableStore& store = s->store;
    if (!store.IsSlot(kind, slot)) {
        const int control = TrainingControlAt(*s, kind, slot);
        if (control >= 0) return WriteTrainingControl(*s, control, value);
        if (!s->loggedStrayWrite)
            s->log.Line("t=%s: a write to kind %d slot %d, which is no variable, was refused; further such writes are "
                        "refused without a line here",
                        FormatNumber(s->time).text, kind, slot);
        s->loggedStrayWrite = true;
        return DYMOSIM_REFUSED;
    }
    const int32_t variable = store.VariableAt(kind, slot);
    uint8_t& logged = s->logged[variable];
    if (IsComputed(kind)) {
        if (!(logged & kLoggedRefusal))
            s->log.Line("t=%s: writing %s was refused: the model computes it (%s; logged once)",
                        FormatNumber(s->time).text, store.Name(variable), KindName(kind));
        logged |= kLoggedRefusal;
        return DYMOSIM_REFUSED;
    }
    if (!std::isfinite(value)) {
        if (!(logged & kLoggedNonFinite))
            s->log.Line("t=%s: writing %s to %s was refused: not a finite number (logged once)",
                        FormatNumber(s->time).text, FormatNumber(value).text, store.Name(variable));
        logged |= kLoggedNonFinite;
        return DYMOSIM_REFUSED;
    }
    // A model's setValue judges the value as written (it may refuse 42.4 for
    // an integer, which would store as the 42 held); only the stored value is
    // normalised for its type.
    const bool modelJudges = s->hasInstance && s->model.setValue != nullptr;
    if (!modelJudges) {
        const char* outside = nullptr;
        if (store.Type(variable) == DYMOSIM_TYPE_BOOLEAN && value != 0.0 && value != 1.0)
            outside = "it is boolean and takes 0 or 1";
        else if (store.Type(variable) == DYMOSIM_TYPE_INTEGER &&
                 !(std::round(value) >= -2147483648.0 && std::round(value) <= 2147483647.0))
            outside = "it is an integer and the value lies outside the 32-bit integers";
        if (outside != nullptr) {
            if (!(logged & kLoggedOutsideType))
                s->log.Line("t=%s: writing %s to %s was refused: %s (logged once)", FormatNumber(s->time).text,
                            FormatNumber(value).text, store.Name(variable), outside);
            logged |= kLoggedOutsideType;
            return DYMOSIM_REFUSED;
        }
    }
    double stored = value;
    switch (store.Type(variable)) {
    case DYMOSIM_TYPE_BOOLEAN: stored = value != 0.0 ? 1.0 : 0.0; break;
    case DYMOSIM_TYPE_INTEGER: stored = std::round(value); break;
    default: break;
    }
    double& held = store.Value(variable);
    if (held == (modelJudges ? value : stored)) return DYMOSIM_OK;  // hosts write every cycle; only a change counts
    int32_t verdict = DYMOSIM_WRITE_ACCEPTED;
    if (s->hasInstance) NoteIndicatorsBeforeWrite(*s, kind);
    if (s->hasInstance && !ModelTakesWrite(*s, variable, value, &verdict)) return DYMOSIM_REFUSED;
    if (held == stored) return DYMOSIM_OK;  // taken, and what is stored stays the same
    held = stored;
    RecordWrite(*s, variable, stored);
    s->solverStale = true;
    s->wroteSinceRun = true;
    if (kind == DYMOSIM_KIND_PARAMETER && s->ownsFiles && s->result.IsRecording() && !s->result.RefreshParameters()) {
        if (!(logged & kLoggedParameterChange))
            s->log.Line("t=%s: parameter %s changed to %s after rows were recorded; dsres.mat keeps its value from "
                        "the start of the recording (logged once)",
                        FormatNumber(s->time).text, store.Name(variable), FormatNumber(stored).text);
        logged |= kLoggedParameterChange;
    }
    s->fault = ModelFault();
    if (verdict == DYMOSIM_WRITE_NEEDS_EVENT && !s->selfAdvancing) {
        if (const char* what = UpdateAtEvent(*s, kWriteEvent))
            s->log.Line("t=%s: after writing %s: %s; %s", FormatNumber(s->time).text, store.Name(variable), what,
                        DescribeFault(*s).text);
        return DYMOSIM_OK;
    }
    if (!EvaluateModel(*s, s->time, store.Values(DYMOSIM_KIND_STATE)))
        s->log.Line("t=%s: after writing %s the outputs cannot be computed: %s; they keep their last values",
                    FormatNumber(s->time).text, store.Name(variable), DescribeFault(*s).text);
    return DYMOSIM_OK;
}

}  // namespace dsdll
