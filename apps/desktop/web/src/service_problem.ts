import { isTextKey, type TextKey } from './texts';
import type { ServiceStatus } from './types';

/** Why a run would not reach the meeting, as the native side names it; '' when nothing stands in the way. */
export type ServiceProblem = '' | 'notRunning' | 'notAdmitted' | 'noUsbClient' | 'notAttached' | 'otherUserHoldsAudio';

const PROBLEMS: readonly string[] = [
  '',
  'notRunning',
  'notAdmitted',
  'noUsbClient',
  'notAttached',
  'otherUserHoldsAudio',
];

/** The native side's cause; a status without a known one falls back to what its own fields say. */
export function serviceProblem(service: ServiceStatus): ServiceProblem {
  if (typeof service.problem === 'string' && PROBLEMS.includes(service.problem)) {
    return service.problem as ServiceProblem;
  }
  if (!service.running) return 'notRunning';
  if (!service.micAttached || !service.speakerAttached) return 'notAttached';
  return '';
}

/** The set-up wizard mends these (installs, loads the kernel's client, attaches the devices); not a refused user. */
export function wizardMends(problem: ServiceProblem): boolean {
  return problem === 'notRunning' || problem === 'noUsbClient' || problem === 'notAttached';
}

/** The key of `base` for the cause: `base` itself for a service that is not running, else `base.<cause>`. */
export function causeKey(base: TextKey, problem: ServiceProblem | undefined): TextKey {
  if (!problem || problem === 'notRunning') return base;
  const key = `${base}.${problem}`;
  return isTextKey(key) ? key : base;
}
