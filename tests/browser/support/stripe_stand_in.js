// A stand-in for the payment provider's browser library (version 3), which the tests cannot
// fetch: the page's request for it is answered with a script offering exactly what the
// purchase page uses. A client made from the publishable key, a card field that mounts a
// plain input (a test fills it with a card number), and source creation that yields an id
// and a client secret, or the provider's kind of error for the declined test card.
'use strict';

const LIBRARY = /^https:\/\/js\.stripe\.com\/v3\/?$/;
const CARD_OK = '4242424242424242';
const CARD_DECLINED = '4000000000000002';
const DECLINED_MESSAGE = 'Your card was declined.';

// The script, with `sourceId` as the id of the one source it will create.
function script(sourceId) {
  return `'use strict';
window.Stripe = function (key) {
  if (typeof key !== 'string' || key === '') throw new Error('Stripe: a publishable key is needed');
  window.standInStripeKey = key;
  return {
    elements: function () {
      return {
        create: function (type) {
          if (type !== 'card') throw new Error('Stripe stand-in: only card fields');
          var input = null;
          return {
            mount: function (selector) {
              input = document.createElement('input');
              input.id = 'stand-in-card-number';
              input.setAttribute('autocomplete', 'cc-number');
              input.setAttribute('placeholder', 'Card number');
              input.style.cssText = 'border:0;outline:0;width:100%;background:transparent';
              document.querySelector(selector).appendChild(input);
            },
            number: function () { return input ? input.value.replace(/\\s+/g, '') : ''; }
          };
        }
      };
    },
    createSource: function (card) {
      var number = card.number();
      if (number === ${JSON.stringify(CARD_DECLINED)})
        return Promise.resolve({ error: { type: 'card_error', code: 'card_declined', message: ${JSON.stringify(DECLINED_MESSAGE)} } });
      if (number.length < 12) return Promise.resolve({ error: { type: 'validation_error', message: 'Your card number is incomplete.' } });
      return Promise.resolve({ source: { id: ${JSON.stringify(sourceId)}, client_secret: ${JSON.stringify(sourceId + '_secret')}, type: 'card' } });
    }
  };
};
`;
}

// Answers every request of `context` for the library with the stand-in. Each load gets a
// source id of its own; `served` lists them in order.
async function serveStripeStandIn(context) {
  const served = [];
  await context.route(LIBRARY, (route) => {
    const id = `src_standin_${served.length + 1}_${Date.now().toString(36)}`;
    served.push(id);
    return route.fulfill({ status: 200, contentType: 'application/javascript; charset=utf-8', body: script(id) });
  });
  return served;
}

module.exports = { serveStripeStandIn, CARD_OK, CARD_DECLINED, DECLINED_MESSAGE };
