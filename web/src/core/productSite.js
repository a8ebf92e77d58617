// The product's address on the web, set once for the whole page: the sample guide note links to it
// and the settings' "Website" button opens it.
//
// The project has no website yet: the address uses the reserved name "orvik.invalid", which never
// resolves, until it has one.
//
// Exports: PRODUCT_SITE_URL
export const PRODUCT_SITE_URL = 'https://orvik.invalid/guide/';
