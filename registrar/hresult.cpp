/*
 * Throws for whatever HRESULT it gets, success codes included, so no call returns.
 */
#include "registrar/hresult.h"

namespace Core {

void ThrowHresult(HRESULT result) {
    throw CHresultException(result);
}

}  // namespace Core
